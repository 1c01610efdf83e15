#pragma once
// The sending end of the file-list hand-over: finds the program's main window (starting the
// program from `appPath` when it is not running) and hands it a command and the paths.
#include "store/HandOver.h"

#include <string>
#include <vector>

// Returns false when no window could be found or started (nothing is sent then), or when the
// program did not take the list: it refused it (it is ending) or gave no answer in time.
bool SendFileList(int command, const std::vector<std::wstring>& files, const std::wstring& appPath);
