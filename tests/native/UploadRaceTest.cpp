// The settings window edits the store while an upload runs: the worker must read a consistent
// server and never a freed record. Runs under ThreadSanitizer and AddressSanitizer.
#include "tests/support/MainThreadReports.h"
#include "tests/support/UploadFixture.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(UploadRace, EditsAndRemovalsDuringAnUploadNeverReachTheWorker)
{
    fixture::TUploadSite site("upload-race", {{L"Картинки", L"img", L"jpg"}, {L"Прочее", L"other", L"*"}});
    std::vector<std::wstring> files;
    for (int i = 0; i < 12; ++i)
        files.push_back(site.File(L"f" + std::to_wstring(i) + (i % 2 ? L".jpg" : L".txt"), 300000, 20u + i));
    // Servers around the target, to be removed while the upload runs.
    for (int i = 0; i < 5; ++i) {
        site.Store.NewHost();
        site.Store.GetHost(site.Store.HostCount() - 1)->Caption = L"other " + std::to_wstring(i);
    }

    TRemoteClient client;
    TMainThreadReports reports;
    ASSERT_TRUE(StartUpload(site.Server, files, client, reports));
    int edits = 0;
    int refusedRemovals = 0;
    reports.Serve([&] {
        // What the settings window may do between two reports: retype every field, add
        // partitions, remove other servers; removing the target is refused while it is in use.
        ++edits;
        site.Server->Host = L"typed." + std::to_wstring(edits);
        site.Server->Password = std::wstring(static_cast<size_t>(edits % 50), L'x');
        site.Server->SiteRoot = L"/elsewhere/" + std::to_wstring(edits);
        site.Server->Caption += L"!";
        site.Server->GetPartition(0)->WorkDir = L"moved";
        site.Server->GetPartition(0)->ExtList = L"txt";
        site.Server->NewPartition();
        if (site.Store.HostCount() > 1)
            site.Store.RemoveHost(site.Store.HostCount() - 1);
        if (UploadUsesServer(site.Store.GetHost(0)))
            ++refusedRemovals;
        else
            site.Store.RemoveHost(0);
    });

    EXPECT_GT(edits, 12);
    EXPECT_EQ(refusedRemovals, edits);
    EXPECT_EQ(site.Store.HostCount(), 1);
    // Every file went where the server said when the upload began.
    for (int i = 0; i < 12; ++i) {
        std::string name = std::to_string(i);
        name.insert(0, 1, 'f');
        name += i % 2 ? ".jpg" : ".txt";
        EXPECT_EQ(fixture::ReadFile(site.Remote / (i % 2 ? "img" : "other") / name),
                  fixture::RandomBytes(300000, 20u + static_cast<unsigned>(i)));
    }
    ASSERT_EQ(reports.Servers.size(), 1u);
    EXPECT_EQ(reports.Servers[0], L"127.0.0.2 (Тестовый сайт)");
    ASSERT_EQ(reports.Stored.size(), 12u);
    // The ".txt" files form the first group (the catch-all), the ".jpg" files the second.
    EXPECT_EQ(std::get<1>(reports.Stored.front()), site.Server->GetPartition(1));
    EXPECT_EQ(std::get<1>(reports.Stored.back()), site.Server->GetPartition(0));

    EXPECT_FALSE(UploadUsesServer(site.Server)) << "the finished upload lets the server go";
    site.Store.RemoveHost(0);
    EXPECT_EQ(site.Store.HostCount(), 0);
}

} // namespace
