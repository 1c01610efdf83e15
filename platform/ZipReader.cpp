/*
 * Unpacks a whole ZIP archive held in memory, or throws EZipError at the first thing that does not
 * add up. ReadZip finds the end record at the tail, takes the central directory's place from it
 * and walks that directory; ReadEntry follows each record to its local header and data, unpacks
 * the data and compares the CRC. The archive is read through TReader, which checks bounds first,
 * so an offset that leads outside ends in an error.
 */
#include "platform/ZipReader.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
constexpr std::uint16_t kStored = 0, kDeflated = 8;
constexpr std::uint16_t kEncrypted = 0x0001, kStrongEncryption = 0x0040;

[[noreturn]] void Fail(const std::string& why) { throw EZipError("Архив расширения повреждён: " + why); }

// Keeps a reference, not a copy: the archive's vector must outlive the reader.
class TReader {
public:
    explicit TReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::size_t Size() const { return bytes_.size(); }
    bool Fits(std::size_t offset, std::size_t length) const
    {
        // Subtracting, instead of adding offset and length, keeps a huge offset from wrapping
        // round to a small sum. In a 122-byte archive offset 100 leaves 22, so an end record just
        // fits there.
        return offset <= bytes_.size() && bytes_.size() - offset >= length;
    }
    std::uint16_t U16(std::size_t offset) const
    {
        Need(offset, 2);
        // The low byte comes first: bytes 50 4B give 0x4B50.
        return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
    }
    std::uint32_t U32(std::size_t offset) const
    {
        return static_cast<std::uint32_t>(U16(offset)) | static_cast<std::uint32_t>(U16(offset + 2)) << 16;
    }
    std::string Text(std::size_t offset, std::size_t length) const
    {
        Need(offset, length);
        return std::string(bytes_.begin() + static_cast<long>(offset),
                           bytes_.begin() + static_cast<long>(offset + length));
    }
    const std::uint8_t* At(std::size_t offset, std::size_t length) const
    {
        Need(offset, length);
        return bytes_.data() + offset;
    }

private:
    void Need(std::size_t offset, std::size_t length) const
    {
        if (!Fits(offset, length))
            Fail("запись выходит за конец архива");
    }
    const std::vector<std::uint8_t>& bytes_;
};

std::size_t FindEnd(const TReader& zip)
{
    if (zip.Size() < kEndSize)
        Fail("это не ZIP-архив");
    const std::size_t last = zip.Size() - kEndSize;
    const std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;  // the comment is at most 64 KiB
    // The counter drops before the body runs, so both `last` and `first` are tried and it never
    // goes below 0 inside the loop. For 70000 bytes that is 69978 down to 4443.
    for (std::size_t at = last + 1; at-- > first;) {
        // The record's comment length must lead exactly to the archive's end, which passes over
        // signature bytes that merely occur inside a comment.
        if (zip.U32(at) == kEndSignature && at + kEndSize + zip.U16(at + 20) == zip.Size())
            return at;
    }
    Fail("это не ZIP-архив");
}

std::vector<std::uint8_t> Inflate(const std::uint8_t* data, std::size_t packed, std::size_t size)
{
    // One byte more than declared: a stream that holds more fills it and fails below.
    std::vector<std::uint8_t> out(size + 1);
    z_stream stream{};
    // Negative window bits select raw deflate data, as ZIP stores it, without zlib's header and
    // checksum.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        Fail("не удалось начать распаковку");
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(packed);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // All input and output space is given at once, so one call must reach the stream's end. The
    // total then catches a stream that ends short or one byte over: 11 unpacked against 10
    // declared.
    const int status = inflate(&stream, Z_FINISH);
    const bool complete = status == Z_STREAM_END && stream.total_out == size;
    // Has to precede Fail, which throws and would leave zlib's state unreleased.
    inflateEnd(&stream);
    if (!complete)
        Fail("сжатые данные не распаковываются в объявленный размер");
    out.resize(size);
    return out;
}

TZipEntry ReadEntry(const TReader& zip, std::size_t central, std::size_t centralEnd, std::size_t maxEntryBytes,
                    std::size_t& next)
{
    if (!zip.Fits(central, kCentralSize) || central + kCentralSize > centralEnd || zip.U32(central) != kCentralSignature)
        Fail("оглавление повреждено");
    const std::uint16_t flags = zip.U16(central + 8);
    const std::uint16_t method = zip.U16(central + 10);
    const std::uint32_t crc = zip.U32(central + 16);
    const std::uint32_t packed = zip.U32(central + 20);
    const std::uint32_t size = zip.U32(central + 24);
    const std::size_t nameLength = zip.U16(central + 28);
    const std::size_t extraLength = zip.U16(central + 30);
    const std::size_t commentLength = zip.U16(central + 32);
    const std::uint32_t local = zip.U32(central + 42);
    // Three variable fields follow the fixed 46 bytes: a record at 1000 with a 9-byte name and
    // nothing else puts the next one at 1055.
    next = central + kCentralSize + nameLength + extraLength + commentLength;
    if (next > centralEnd)
        Fail("оглавление повреждено");

    TZipEntry entry;
    entry.Name = zip.Text(central + kCentralSize, nameLength);
    if (!IsPlainZipName(entry.Name))
        Fail("недопустимое имя файла «" + entry.Name + "»");
    if ((flags & (kEncrypted | kStrongEncryption)) != 0)
        Fail("файл «" + entry.Name + "» зашифрован");
    if (method != kStored && method != kDeflated)
        Fail("неизвестный способ сжатия файла «" + entry.Name + "»");
    // Comes before Inflate allocates its buffer, so a declared size cannot reserve more than the
    // caller's limit and one spare byte.
    if (size > maxEntryBytes || packed == 0xFFFFFFFF)
        Fail("файл «" + entry.Name + "» слишком велик");
    if (method == kStored && packed != size)
        Fail("размеры файла «" + entry.Name + "» не сходятся");

    if (!zip.Fits(local, kLocalSize) || zip.U32(local) != kLocalSignature)
        Fail("заголовок файла «" + entry.Name + "» не найден");
    const std::size_t localName = zip.U16(local + 26);
    const std::size_t localExtra = zip.U16(local + 28);
    if (zip.Text(local + kLocalSize, localName) != entry.Name)
        Fail("имена файла в оглавлении и в заголовке различаются");
    // The local extra field may differ in length from the directory's, so the data's place is
    // computed from the local lengths. Sizes and CRC come from the directory alone.
    const std::size_t dataAt = local + kLocalSize + localName + localExtra;
    const std::uint8_t* data = zip.At(dataAt, packed);

    entry.Data = method == kStored ? std::vector<std::uint8_t>(data, data + packed) : Inflate(data, packed, size);
    const auto actual = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), entry.Data.data(), static_cast<uInt>(entry.Data.size())));
    if (actual != crc)
        Fail("контрольная сумма файла «" + entry.Name + "» не сходится");
    return entry;
}

} // namespace

bool IsPlainZipName(const std::string& name)
{
    // Windows drops a trailing dot or space, so such a name would end up as a different file.
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.back() == '.' || name.back() == ' ')
        return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
            return false;
    }
    // Device names, with or without an extension, are no files.
    std::string stem = name.substr(0, name.find('.'));
    // The stem ends at the first dot and is compared in upper case: "nul.tar.gz" gives NUL and is
    // refused, "console.dll" gives CONSOLE and passes.
    std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
    static const std::set<std::string> devices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                  "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                  "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    return devices.count(stem) == 0;
}

std::vector<TZipEntry> ReadZip(const std::vector<std::uint8_t>& archive, std::size_t maxEntryBytes)
{
    const TReader zip(archive);
    const std::size_t end = FindEnd(zip);
    const std::uint16_t disk = zip.U16(end + 4), centralDisk = zip.U16(end + 6);
    const std::uint16_t onDisk = zip.U16(end + 8), count = zip.U16(end + 10);
    const std::uint32_t centralSize = zip.U32(end + 12), centralAt = zip.U32(end + 16);
    if (disk != 0 || centralDisk != 0 || onDisk != count)
        Fail("архив из нескольких частей");
    if (count == 0xFFFF || centralAt == 0xFFFFFFFF)
        Fail("формат ZIP64 не поддерживается");
    if (count == 0)
        Fail("в архиве нет файлов");
    // With 16 entries and the default 64 MiB for each, the unpacked data stays within 1 GiB.
    if (count > kMaxZipEntries)
        Fail("в архиве слишком много файлов");
    // The first test keeps the subtraction from wrapping; together they place the directory wholly
    // before the end record.
    if (centralAt > end || end - centralAt < centralSize)
        Fail("оглавление выходит за пределы архива");

    std::vector<TZipEntry> entries;
    std::set<std::string> names;
    std::size_t at = centralAt;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t next = 0;
        TZipEntry entry = ReadEntry(zip, at, centralAt + centralSize, maxEntryBytes, next);
        std::string folded = entry.Name;
        // Windows takes names that differ only in case for one file, so "A.dll" after "a.dll" is a
        // duplicate.
        std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!names.insert(folded).second)
            Fail("файл «" + entry.Name + "» встречается дважды");
        entries.push_back(std::move(entry));
        at = next;
    }
    return entries;
}
