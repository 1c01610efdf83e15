#include "operations/RemoteFolders.h"

#include <optional>

bool EnterOrMakeFolder(TRemoteClient& client, const std::wstring& path)
{
    try {
        client.ChangeDirFromHome(path);
        return false;
    } catch (const ERemoteError&) {
        if (!client.Connected())
            throw;
    }
    std::optional<ERemoteError> refused;
    try {
        client.MakeDirFromHome(path);
    } catch (const ERemoteError& error) {
        if (!client.Connected())
            throw;
        refused = error;  // made by another connection, or refused: entering it tells which
    }
    try {
        client.ChangeDirFromHome(path);
    } catch (const ERemoteError&) {
        if (refused && client.Connected())
            throw EFolderNotMade(*refused);  // the server's answer to making it is the reason
        throw;
    }
    return !refused;
}
