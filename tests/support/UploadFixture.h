#pragma once
// A store whose one server points at the fixture's main FTP server, with a site root of the
// test's own, and local files to upload.
#include "store/TervanixDB.h"
#include "tests/support/FtpFixture.h"

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

struct TUploadSite {
    TServerList Store;
    PServerRec Server = nullptr;
    std::filesystem::path Remote;  // the site root on the server's disk
    std::filesystem::path Local;   // local files to upload

    // `parts`: caption, working directory (created on the server unless it starts with "!"),
    // extension list. `server`'s home is the FTP path `homePath` ("" for "/").
    TUploadSite(const std::string& name, const std::vector<std::array<std::wstring, 3>>& parts,
                const TServer& server = kMain, const std::wstring& homePath = L"")
    {
        Remote = FreshFolder(Home(server), Unique(name));
        Local = FreshFolder(Root() / "local", Unique(name));
        Store.Initialize();
        Store.NewHost();
        Server = Store.GetHost(0);
        Server->Caption = L"Тестовый сайт";
        Server->Host = server.Host;
        Server->Username = server.Username;
        Server->Password = server.Password;
        Server->SiteRoot = homePath + L"/" + Wide(Unique(name));
        for (const auto& [caption, workDir, extList] : parts) {
            Server->NewPartition();
            PPartRec part = Server->GetPartition(Server->PartitionCount() - 1);
            part->Caption = caption;
            part->ExtList = extList;
            if (!workDir.empty() && workDir[0] == L'!') {
                part->WorkDir = workDir.substr(1);
            } else {
                part->WorkDir = workDir;
                std::filesystem::create_directories(Remote / Path(workDir));
            }
        }
    }

    std::wstring File(const std::wstring& name, std::size_t size = 16, std::uint32_t seed = 1)
    {
        WriteFile(Local / Path(name), RandomBytes(size, seed));
        return Wide(Local / Path(name));
    }
};

} // namespace fixture
