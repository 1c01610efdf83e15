#pragma once
// Items of work (files to fetch) spread over up to N connections to one server, each connection
// on a thread of its own taking the next item. What the work has to say (lines for the log) is
// handed to the calling thread, which alone says it, as it comes. The first client is connected;
// the others open beside it, and one that the server refuses leaves the work to those that are
// open (the server is then asked for no more until the program ends).
#include "remote/FtpClient.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

using TSay = std::function<void(const std::wstring& line)>;

// `work` runs on a connection's thread for item `index` and tells its failures itself (what it
// throws is said as a line); `say` hands a line over from there. It returns true when its
// connection was lost before the item was done and `lastTry` is false: the item then goes to
// another connection (once), and the lost one takes no more. Items that no connection is left
// for are tried last on the first client, connected anew. `show` runs on the calling thread.
// Returns when every item has been worked on.
using TItemWork = std::function<bool(TFtpClient& client, std::size_t index, bool lastTry, const TSay& say)>;
void RunOverConnections(const std::vector<TFtpClient*>& clients, std::size_t items, const TItemWork& work,
                        const TSay& show);
