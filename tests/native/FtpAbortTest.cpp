// Runs under ThreadSanitizer too: the abort comes from a second thread.
#include "tests/support/FtpTestHelpers.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace {

using fixture::Configure;
using fixture::ErrorOf;

TEST(FtpClient, AbortFromAnotherThreadEndsATransfer)
{
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("abort"));
    fixture::FreshFolder(fixture::Home(fixture::kMain), fixture::Unique("abort"));
    // 64 MiB, so that the upload is still running when the abort arrives.
    fixture::WriteFile(local / "large.bin", fixture::RandomBytes(64 << 20, 5));

    TRemoteClient client;
    Configure(client, fixture::kMain);
    // Atomic because the transfer's callback sets it while the other thread polls it.
    std::atomic<bool> started{false};
    client.OnWork = [&](TWorkMode, std::int64_t) { started = true; };
    client.Connect();
    client.ChangeDir(L"/" + fixture::Wide(fixture::Unique("abort")));
    std::thread aborter([&] {
        // Waiting for the first progress report makes the abort hit the transfer, not the login or
        // the folder change.
        while (!started)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.Abort();
    });
    EXPECT_NE(ErrorOf([&] { client.Put(fixture::Wide(local / "large.bin")); }).find("Операция прервана"),
              std::string::npos);
    // Joined before the client is looked at again, so that Abort has returned and no second thread
    // uses it.
    aborter.join();
    EXPECT_FALSE(client.Connected());
    EXPECT_THROW(client.Connect(), ERemoteError) << "an aborted client takes no further work";
}

TEST(FtpClient, AbortBreaksOffAConnectInProgress)
{
    TRemoteClient client;
    Configure(client, fixture::kMain);
    client.Host = fixture::kNeverAcceptsHost;
    // Far above the 2 seconds allowed below, so a pass shows that the abort ended the wait, not
    // this timeout.
    client.ConnectTimeoutMs = 15000;
    std::thread aborter([&] {
        // Gives Connect time to be waiting when the abort comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.Abort();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(ErrorOf([&] { client.Connect(); }).find("Операция прервана"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    aborter.join();
    EXPECT_FALSE(client.Connected());
}

} // namespace
