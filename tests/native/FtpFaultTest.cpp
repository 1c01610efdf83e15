// The client against servers that misbehave on purpose (tests/ftpd/faulty.py).
#include "remote/RemoteClient.h"
#include "platform/Text.h"
#include "tests/support/FtpTestHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using fixture::ErrorOf;
using Clock = std::chrono::steady_clock;

void ConfigureScripted(TRemoteClient& client, const wchar_t* fault)
{
    client.Host = fixture::kScriptedHost;
    client.Username = fault;
    client.Password = L"any";
    client.ConnectTimeoutMs = 5000;
    client.ReadTimeoutMs = 1000;
}

std::vector<std::string> RawNames(const TRemoteListing& listing)
{
    std::vector<std::string> names;
    for (const auto& item : listing)
        names.push_back(item.RawName);
    return names;
}

int ReplyCodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ERemoteError& e) {
        return e.ReplyCode();
    }
    ADD_FAILURE() << "no ERemoteError was thrown";
    return 0;
}

// Whatever a server adds around a transfer (a doubled or late 226, a second 150, a stray 150
// before an answer), each command gets its own answer: a refusal is never reported as done.
TEST(FtpFaults, EveryResultIsTheAnswerToItsOwnCommand)
{
    for (const wchar_t* fault : {L"none", L"doubled", L"late", L"extra1xx", L"stray"}) {
        SCOPED_TRACE(std::string(fault, fault + std::wcslen(fault)));
        TRemoteClient client;
        ConfigureScripted(client, fault);
        client.Connect();
        client.ChangeDir(L"/");
        client.List();
        EXPECT_EQ(RawNames(client.DirectoryListing()),
                  (std::vector<std::string>{"dup\xef\xbf\xbd", "dup\xff", "plain.txt"}));

        EXPECT_EQ(ReplyCodeOf([&] { client.Delete(L"missing.txt"); }), 550);
        client.DeleteRaw("dup\xff");
        std::ostringstream fetched;
        client.Get(L"plain.txt", fetched);
        EXPECT_EQ(fetched.str(), "plain\n");
        EXPECT_EQ(ReplyCodeOf([&] { client.DeleteRaw("dup\xff"); }), 550) << "deleted twice";
        client.List();
        EXPECT_EQ(RawNames(client.DirectoryListing()), (std::vector<std::string>{"dup\xef\xbf\xbd", "plain.txt"}));
        EXPECT_TRUE(client.Connected());
        client.Disconnect();
    }
}

// The next data port is asked while a transfer ends, or with a listing's or a download's command
// where the server has shown (by a NOOP sent so) that it reads no command before a transfer's end.
// A server that answers the port before the transfer's end (and then never ends that transfer) is
// not asked so again in the session, and every listing and file still comes whole: "eager"
// answers the NOOP during the transfer (the port is asked at the data's end), "eagerport" after it
// (the port goes with the next command, is answered early once, and the transfer is done again),
// and "abortport" breaks that transfer off with a 426 before it answers the port.
TEST(FtpFaults, AServerThatAnswersBeforeATransfersEndIsNotAskedAheadAgain)
{
    for (const wchar_t* fault : {L"eager", L"eagerport", L"abortport"}) {
        SCOPED_TRACE(WideToUtf8(fault));
        TRemoteClient client;
        ConfigureScripted(client, fault);
        client.Connect();
        client.List();
        EXPECT_EQ(client.DirectoryListing().size(), 4u);
        for (int i = 0; i < 3; ++i) {
            std::ostringstream fetched;
            client.Get(L"plain.txt", fetched);
            EXPECT_EQ(fetched.str(), "plain\n");
        }
        client.List();
        EXPECT_EQ(RawNames(client.DirectoryListing()),
                  (std::vector<std::string>{"dup\xef\xbf\xbd", "dup\xff", "plain.txt", "eager-1"}));
        client.List();
        EXPECT_EQ(client.DirectoryListing().size(), 4u);
        EXPECT_TRUE(client.Connected());
    }
}

TEST(FtpFaults, NamesThatLookAlikeAddressTheirOwnFile)
{
    TRemoteClient client;
    ConfigureScripted(client, L"none");
    client.NameEncoding = TNameEncoding::Utf8;  // both decode as "dup\ufffd"
    client.Connect();
    client.List();
    const TRemoteListing listing = client.DirectoryListing();
    ASSERT_EQ(listing.size(), 3u) << "the name holding a NUL is left out";
    EXPECT_EQ(listing[0].FileName, listing[1].FileName) << "both show as dup\\ufffd";

    std::ostringstream first, second;
    client.GetRaw(listing[0].RawName, first);
    client.GetRaw(listing[1].RawName, second);
    EXPECT_EQ(first.str(), "replacement\n");
    EXPECT_EQ(second.str(), "latin one\n");
    client.DeleteRaw(listing[1].RawName);
    client.List();
    EXPECT_EQ(RawNames(client.DirectoryListing()), (std::vector<std::string>{"dup\xef\xbf\xbd", "plain.txt"}));

    EXPECT_NE(ErrorOf([&] { client.DeleteRaw(std::string("nul\0name", 8)); }).find("недопустимые символы"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { client.ChangeDirRaw("a\r\nDELE plain.txt"); }).find("недопустимые символы"),
              std::string::npos);
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), 2u);
}

TEST(FtpFaults, AnUnaskedRefusalEndsTheConnectionInsteadOfBeingTakenAsAnAnswer)
{
    TRemoteClient client;
    ConfigureScripted(client, L"refusal");
    client.Connect();
    client.List();
    const std::string error = ErrorOf([&] { client.DeleteRaw("plain.txt"); });
    EXPECT_NE(error.find("разошлись"), std::string::npos) << error;
    EXPECT_NE(error.find("451"), std::string::npos) << error;
    EXPECT_FALSE(client.Connected());
}

TEST(FtpFaults, AListingInAnUnknownFormIsAnErrorNotAnEmptyFolder)
{
    TRemoteClient client;
    ConfigureScripted(client, L"unknown");
    client.Connect();
    const std::string error = ErrorOf([&] { client.List(); });
    EXPECT_NE(error.find("Не удалось получить список файлов: сервер прислал его в неизвестном формате"),
              std::string::npos) << error;
    EXPECT_TRUE(client.DirectoryListing().empty());
    EXPECT_TRUE(client.Connected()) << "the exchange itself went well";
    client.ChangeDir(L"/");
}

struct TStall {
    const char* Name;
    const wchar_t* Host;
    const wchar_t* Fault;
    std::function<void(TRemoteClient&)> Action;
    const char* Error;
};

// Each waits at most about one read time-out (1 s here), however the server stalls.
TEST(FtpFaults, NothingWaitsForEver)
{
    const auto fetch = [](TRemoteClient& client) {
        std::ostringstream sink;
        client.Get(L"plain.txt", sink);
    };
    const std::vector<TStall> stalls = {
        {"greeting trickled a byte at a time", fixture::kSlowGreetingHost, L"none",
         [](TRemoteClient& c) { c.Connect(); }, "Сервер не отвечает"},
        {"greeting of endless 120 replies", fixture::kEndlessGreetingHost, L"none",
         [](TRemoteClient& c) { c.Connect(); }, "Сервер не отвечает"},
        {"command answered by endless 120 replies", fixture::kScriptedHost, L"busy",
         [](TRemoteClient& c) { c.Connect(); c.ChangeDir(L"/"); }, "предварительные ответы"},
        {"trickled listing", fixture::kScriptedHost, L"trickle",
         [](TRemoteClient& c) { c.Connect(); c.List(); }, "перестал передавать данные"},
        {"trickled download", fixture::kScriptedHost, L"trickle",
         [&](TRemoteClient& c) { c.Connect(); fetch(c); }, "перестал передавать данные"},
    };
    for (const auto& stall : stalls) {
        SCOPED_TRACE(stall.Name);
        TRemoteClient client;
        ConfigureScripted(client, stall.Fault);
        client.Host = stall.Host;
        const auto start = Clock::now();
        const std::string error = ErrorOf([&] { stall.Action(client); });
        const auto took = Clock::now() - start;
        EXPECT_NE(error.find(stall.Error), std::string::npos) << error;
        EXPECT_LT(took, std::chrono::milliseconds(3500));
        EXPECT_FALSE(client.Connected());
    }
}

// A transfer is whole only by its own end: a server that answers the port asked at the data's end
// first and then breaks the transfer off ("426") has the file fetched again, whole, and the next
// listing is not taken for the answer to that 426.
TEST(FtpFaults, ATransferIsWholeOnlyByItsOwnEnd)
{
    TRemoteClient client;
    ConfigureScripted(client, L"lateabort");
    client.Connect();
    client.List();  // the NOOP with it finds a server that reads commands during a transfer
    EXPECT_EQ(client.DirectoryListing().size(), 4u);
    std::ostringstream fetched;
    EXPECT_EQ(client.GetRaw("big.bin", fetched), 300000);
    std::string expected;
    for (int i = 0; i < 1171; ++i)
        for (int b = 0; b < 256; ++b)
            expected += static_cast<char>(b);
    expected += std::string(224, 'x');
    EXPECT_TRUE(fetched.str() == expected) << "got " << fetched.str().size() << " bytes";
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), 4u);
    EXPECT_TRUE(client.Connected());
}

// A server that answers the NOOP sent with a listing's command before the listing's "150" (it
// reads commands while the transfer waits for its data connection) owes nothing more at the
// transfer's end: the session goes on at once, and every answer stays with its command.
TEST(FtpFaults, ANoopAnsweredBeforeItsTransferBeganIsNotAwaitedAgain)
{
    TRemoteClient client;
    ConfigureScripted(client, L"noopearly");
    client.Connect();
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), 3u);
    EXPECT_TRUE(client.Connected()) << "a wait for the NOOP's answer again ends the session at the read time-out";
    std::ostringstream fetched;
    client.Get(L"plain.txt", fetched);
    EXPECT_EQ(fetched.str(), "plain\n");
    EXPECT_EQ(ReplyCodeOf([&] { client.Delete(L"missing.txt"); }), 550);
    client.List();
    EXPECT_EQ(client.DirectoryListing().size(), 3u);
    EXPECT_TRUE(client.Connected());
}

// A server that breaks a STOR off because the next data port was asked during it ("426", then
// the port) gets the file again, the way every server takes, and nothing more asked ahead: every
// file of the series arrives whole under its name, none is reported as failed.
TEST(FtpFaults, AStoreBrokenOffForACommandDuringItIsSentAgain)
{
    TRemoteClient client;
    ConfigureScripted(client, L"stor426");
    client.Connect();
    const fs::path local = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("stor426"));
    std::vector<std::wstring> paths;
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
        const std::string_view content = name;
        fixture::WriteFile(local / name, std::vector<char>(content.begin(), content.end()));
        paths.push_back(fixture::Wide(local / name));
    }
    std::size_t handed = 1;
    std::vector<std::wstring> stored;
    client.PutSeries(
        paths.front(), [&]() -> std::optional<std::wstring> {
            return handed < paths.size() ? std::optional(paths[handed++]) : std::nullopt;
        },
        [&](const std::wstring& path) { stored.push_back(path); });
    EXPECT_EQ(stored, paths);
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) {
        std::ostringstream fetched;
        client.GetRaw(name, fetched);
        EXPECT_EQ(fetched.str(), name);
    }
    client.List();
    for (const std::string& name : RawNames(client.DirectoryListing()))
        EXPECT_EQ(name.find(".tervanix-"), std::string::npos) << name;
    EXPECT_TRUE(client.Connected());
}

// A download broken off while the file became another of the same size and time goes on from
// where it stopped (nothing the server lists tells the two apart); the server's digest of the
// whole file then shows the splice, and the file is fetched anew, whole.
TEST(FtpFaults, AResumedDownloadIsCheckedWholeByTheServersDigest)
{
    TRemoteClient client;
    const std::wstring user = fixture::OnceName("splice", "resumed");  // cut once per name
    ConfigureScripted(client, user.c_str());
    client.Connect();
    std::stringstream file;
    TRemoteVersion version;
    EXPECT_THROW(client.GetRawChecked("big.bin", file, 0, version), ERemoteError);
    EXPECT_FALSE(client.Connected());
    const std::int64_t had = static_cast<std::int64_t>(file.str().size());
    ASSERT_EQ(had, 100000);

    client.Connect();
    file.seekp(had);
    EXPECT_EQ(client.GetRawChecked("big.bin", file, had, version), 300000);
    std::string second;
    for (int i = 0; i < 1171; ++i)
        for (int b = 255; b >= 0; --b)
            second += static_cast<char>(b);
    second += std::string(224, 'y');
    EXPECT_TRUE(file.str().substr(0, 300000) == second) << "two versions spliced";
    EXPECT_TRUE(client.Connected());
}

// A file that arrives shorter than the size the server told for it is not whole: the download
// fails instead of passing for complete. A server telling the true size is believed.
TEST(FtpFaults, ADownloadShorterThanItsToldSizeFails)
{
    TRemoteClient client;
    ConfigureScripted(client, L"short");
    client.Connect();
    std::ostringstream received;
    const std::string error = ErrorOf([&] { client.GetRaw("plain.txt", received); });
    EXPECT_NE(error.find("получено 6 байт из 106"), std::string::npos) << error;
    EXPECT_TRUE(client.Connected()) << "the control connection is still good";

    TRemoteClient honest;
    ConfigureScripted(honest, L"none");
    honest.Connect();
    std::ostringstream whole;
    honest.GetRaw("plain.txt", whole);
    EXPECT_EQ(whole.str(), "plain\n");
}

// A server that keeps its names in Windows-1251: found out when the server announces no UTF-8 and
// a name is not UTF-8, or as the setting says; names typed by the user go in the same encoding.
TEST(FtpFaults, NamesInTheServersCodePage)
{
    const std::string report = "\xce\xf2\xf7\xb8\xf2 2024.txt";  // "Отчёт 2024.txt" in Windows-1251
    const struct {
        TNameEncoding Encoding;
        std::wstring Shown;
    } cases[] = {{TNameEncoding::Auto, L"Отчёт 2024.txt"},
                 {TNameEncoding::Windows1251, L"Отчёт 2024.txt"},
                 {TNameEncoding::Utf8, L"\ufffd\ufffd\ufffd\ufffd\ufffd 2024.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Encoding));
        TRemoteClient client;
        ConfigureScripted(client, L"cp1251");
        client.NameEncoding = c.Encoding;
        client.Connect();
        client.List();
        ASSERT_EQ(client.DirectoryListing().size(), 1u);
        EXPECT_EQ(client.DirectoryListing()[0].FileName, c.Shown);
        EXPECT_EQ(client.DirectoryListing()[0].RawName, report);
        // A name as the user types it goes in the encoding found or chosen.
        std::ostringstream content;
        if (c.Encoding == TNameEncoding::Utf8) {
            EXPECT_NE(ErrorOf([&] { client.Get(L"Отчёт 2024.txt", content); }).find("550"), std::string::npos);
        } else {
            client.Get(L"Отчёт 2024.txt", content);
            EXPECT_EQ(content.str(), "report\n");
        }
    }
}

// A folder of a million entries: a listing keeps as many as it is given room for, and what it
// keeps the client gives away whole.
TEST(FtpFaults, AListingKeepsNoMoreEntriesThanItIsGivenRoomFor)
{
    TRemoteClient client;
    ConfigureScripted(client, L"huge");
    client.ReadTimeoutMs = 10000;
    client.Connect();
    client.MaxListingEntries = 1000;
    client.List();
    ASSERT_EQ(client.DirectoryListing().size(), 1000u);
    EXPECT_EQ(client.DirectoryListing().back().RawName, "f999");
    const TRemoteListing taken = client.TakeListing();
    EXPECT_EQ(taken.size(), 1000u);
    EXPECT_TRUE(client.DirectoryListing().empty());
}

// A server that refuses the data connection under way says why on the control connection: the
// user reads its words, not the socket's, and the session goes on.
TEST(FtpFaults, ARefusedDataConnectionIsReportedInTheServersWords)
{
    const auto folder = fixture::FreshFolder(fixture::Root() / "local", fixture::Unique("refused"));
    const auto local = folder / "big.bin";
    fixture::WriteFile(local, fixture::RandomBytes(8 << 20, 3));
    TRemoteClient client;
    ConfigureScripted(client, L"refusedata");
    client.ReadTimeoutMs = 5000;
    client.Connect();
    const std::string error = ErrorOf([&] { client.Put(fixture::Wide(local)); });
    EXPECT_NE(error.find("425 Data connection refused by policy."), std::string::npos) << error;
    EXPECT_TRUE(client.Connected()) << "the control connection is still good";
    client.List();
}

} // namespace
