// What the user is told at the end of an upload.
#include "upload/UploadWorker.h"

#include "platform/Text.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

// The count and the names are independent: the count is printed as given, and without names the
// line ends after it, with no brackets.
std::wstring NotStoredLine(int count, const std::vector<std::wstring>& names)
{
    constexpr size_t kNamesShown = 10;
    std::wstring line = L"Не загружено файлов: " + std::to_wstring(count);
    if (names.empty())
        return line;
    line += L" (";
    for (size_t i = 0; i < names.size() && i < kNamesShown; ++i)
        line += (i > 0 ? L", " : L"") + Quoted(names[i]);
    // Only the names beyond the tenth are counted here: 12 names give ten quoted ones and then "и
    // ещё 2".
    if (names.size() > kNamesShown)
        line += L" и ещё " + std::to_wstring(names.size() - kNamesShown);
    return line + L")";
}

// Takes the counts indexed by the numeric value of TStoredCheck and words them in the order of
// kWays, leaving out the ways with a zero count.
std::wstring CheckedText(const std::array<int, kStoredCheckKinds>& checked)
{
    // The surest first.
    static const std::pair<TStoredCheck, const wchar_t*> kWays[] = {
        {TStoredCheck::Sha256, L"по SHA-256"}, {TStoredCheck::Sha1, L"по SHA-1"}, {TStoredCheck::Md5, L"по MD5"},
        {TStoredCheck::Crc32, L"по CRC32"},    {TStoredCheck::Size, L"по размеру"}, {TStoredCheck::None, L"не проверено"}};
    // at() throws std::out_of_range if a way ever has a value beyond the array, instead of reading
    // past it.
    const auto count = [&](TStoredCheck way) { return checked.at(static_cast<std::size_t>(way)); };
    std::vector<std::pair<const wchar_t*, int>> used;
    for (const auto& [way, name] : kWays) {
        if (count(way) > 0)
            used.emplace_back(name, count(way));
    }
    if (used.empty())
        return L"";
    // A single way needs no number, since it covers every counted file. As only one way is in use
    // here, a count for None means that nothing was checked.
    if (used.size() == 1)
        return count(TStoredCheck::None) > 0 ? L"не проверено: сервер не сообщает размер файлов"
                                             : std::wstring(L"проверено ") + used.front().first;
    std::wstring text;
    for (const auto& [name, files] : used) {
        // The view compares the characters, not the pointers, so this text must stay the same as
        // the one for None in kWays.
        const bool unchecked = std::wstring_view(name) == L"не проверено";
        text += text.empty() ? (unchecked ? L"" : L"проверено ") : L", ";
        text += std::wstring(name) + L": " + std::to_wstring(files);
    }
    return text;
}

// Works on a job that has come back from the worker and changes nothing in it. The log lines go
// folders, notices, retries, result, skipped files, and the links are built for a failed upload
// too, from what was stored before the failure.
std::optional<TUploadSummary> SummarizeUpload(const TUploadJob& job)
{
    const TUploadOutcome& outcome = job.Outcome;
    if (!outcome.Attempted)
        return std::nullopt;
    TUploadSummary summary;
    // A job started without a server has no copy and still gets here with a failure, so the
    // caption may be empty.
    const std::wstring caption = job.Copy ? job.Copy->Caption : std::wstring();
    const int stored = static_cast<int>(outcome.Stored.size());
    for (const std::wstring& folder : outcome.FoldersMade)
        summary.LogLines.push_back(L"Создана папка " + Quoted(folder) + L" на сервере " + Quoted(caption));
    for (const std::wstring& notice : outcome.Notices)
        summary.LogLines.push_back(L"Сервер " + Quoted(caption) + L" " + notice);
    summary.LogLines.insert(summary.LogLines.end(), outcome.Retries.begin(), outcome.Retries.end());
    if (!outcome.Failure.empty()) {
        summary.Failed = true;
        summary.Balloon = outcome.Failure;
        summary.LogLines.push_back(outcome.Failure);
        // With a Total of 5 and 3 files stored, the line says 2, whatever the number of names in
        // NotStored.
        summary.LogLines.push_back(NotStoredLine(outcome.Total - stored, outcome.NotStored));
        if (stored > 0)
            summary.LogLines.push_back(L"Загружено до ошибки: " + std::to_wstring(stored));
    } else {
        summary.Balloon = L"Загружено файлов: " + std::to_wstring(stored);
        const std::wstring checked = CheckedText(outcome.Checked);
        summary.LogLines.push_back(L"Загружено файлов на сервер \"" + caption + L"\": " + std::to_wstring(stored) +
                                   (checked.empty() ? L"" : L" (" + checked + L")"));
    }
    if (outcome.Skipped > 0)
        summary.LogLines.push_back(L"Пропущено файлов (не найдены или не подходят ни к одному разделу): " +
                                   std::to_wstring(outcome.Skipped));
    if (job.Copy) {
        for (const auto& file : outcome.Stored) {
            // The index is resolved in the job's own copy, the record it was made for, so edits in
            // the store during the upload can't shift it. A file whose partition isn't found gets
            // no link but stays in the stored count.
            const PPartRec part = job.Copy->GetPartition(file.PartitionIndex);
            if (part == nullptr)
                continue;
            // Testing the text built so far, not the file's position, keeps a blank line from
            // appearing when the first files were passed over.
            if (!summary.Links.empty())
                summary.Links += L"\r\n";
            summary.Links += PublicFileLink(job.Copy->SiteURL, part->WorkDir, file.Name);
        }
    }
    return summary;
}
