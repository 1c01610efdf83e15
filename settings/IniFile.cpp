/*
 * Keeps an INI file in memory as its raw lines, so comments, blank lines and their order survive a
 * rewrite. The constructor loads the lines; reads and writes both locate their line through Find,
 * and a write changes only lines_. Nothing reaches the disk until UpdateFile saves the whole list
 * through a temporary file. Lines are held as UTF-8, while callers pass and get wide strings.
 */
#include "settings/IniFile.h"

#include "platform/File.h"
#include "platform/Text.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string& utf8, const std::wstring& name)
{
    return LowerCase(Utf8ToWideLenient(Trim(utf8))) == LowerCase(name);
}

// "[name]" gives name; anything else gives nothing.
std::optional<std::string> SectionName(const std::string& line)
{
    const std::string trimmed = Trim(line);
    if (trimmed.size() < 2 || trimmed.front() != '[' || trimmed.back() != ']')
        return std::nullopt;
    return trimmed.substr(1, trimmed.size() - 2);
}

} // namespace

TIniFile::TIniFile(std::wstring path) : path_(std::move(path))
{
    // A file that cannot be opened leaves lines_ empty: reads then give their fallback, and
    // UpdateFile writes a new file.
    std::ifstream in(FsPath(path_), std::ios::binary);
    if (!in)
        return;
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.compare(0, 3, kBom) == 0)
        text.erase(0, 3);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        lines_.push_back(text.substr(pos, end - pos));
        // CRLF is one break, as is a lone CR or LF, so "a\r\n\r\nb" gives "a", "" and "b". When
        // the last line has no break, pos becomes size + 1 and the loop ends.
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

TIniFile::TFound TIniFile::Find(const std::wstring& section, const std::wstring& key) const
{
    TFound found{std::string::npos, std::string::npos};
    bool inSection = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (const auto name = SectionName(lines_[i])) {
            inSection = SameName(*name, section);
            // Only the first header is remembered, but the search goes on, so a key under a
            // repeated section of that name is still found.
            if (inSection && found.SectionLine == std::string::npos)
                found.SectionLine = i;
            continue;
        }
        const auto equals = lines_[i].find('=');
        if (inSection && equals != std::string::npos && SameName(lines_[i].substr(0, equals), key)) {
            found.KeyLine = i;
            return found;
        }
    }
    return found;
}

std::optional<std::wstring> TIniFile::Read(const std::wstring& section, const std::wstring& key) const
{
    const TFound found = Find(section, key);
    if (found.KeyLine == std::string::npos)
        return std::nullopt;
    const std::string& line = lines_[found.KeyLine];
    // Splits at the first '=' only: "a = b=c" reads as "b=c".
    return Utf8ToWideLenient(Trim(line.substr(line.find('=') + 1)));
}

std::wstring TIniFile::ReadString(const std::wstring& section, const std::wstring& key,
                                  const std::wstring& fallback) const
{
    return Read(section, key).value_or(fallback);
}

void TIniFile::WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value)
{
    std::wstring clean = value;  // a line break would split the line and lose the rest
    for (auto& ch : clean) {
        if (ch == L'\r' || ch == L'\n')
            ch = L' ';
    }
    const std::string line = WideToUtf8(key) + "=" + WideToUtf8(clean);
    const TFound found = Find(section, key);
    if (found.KeyLine != std::string::npos) {
        lines_[found.KeyLine] = line;
    } else if (found.SectionLine != std::string::npos) {
        // Directly under the header the key is sure to belong to this section, whatever follows
        // it.
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(found.SectionLine) + 1, line);
    } else {
        std::string header(1, '[');
        header += WideToUtf8(section);
        header += ']';
        lines_.push_back(std::move(header));
        lines_.push_back(line);
    }
}

void TIniFile::UpdateFile() const
{
    const auto target = FsPath(path_);
    auto temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << kBom;
        for (const auto& line : lines_)
            out << line << "\r\n";
        // Closing flushes the buffer, so a failed write, such as on a full disk, may show in the
        // stream state only now.
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            throw EFileError("Не удалось записать файл настроек \"" + WideToUtf8(path_) + "\"");
        }
    }
    std::error_code error;
    // Until this step the previous file is untouched, so a failure above loses no settings.
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        throw EFileError("Не удалось записать файл настроек \"" + WideToUtf8(path_) + "\"");
    }
}
