#pragma once
// Folders on a server as publishing needs them: entered, and made where they are missing.
#include "remote/RemoteClient.h"

#include <string>

// The server refused to make a folder that is not there: its answer to that.
class EFolderNotMade : public ERemoteError {
public:
    explicit EFolderNotMade(const ERemoteError& error) : ERemoteError(error) {}
};
// Enters `path`, made first when it is not there (another connection may make it meanwhile);
// true when this call made it. A refusal is an ERemoteError, the refusal to make it an EFolderNotMade.
bool EnterOrMakeFolder(TRemoteClient& client, const std::wstring& path);
