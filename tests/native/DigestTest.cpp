/*
 * Checks the computed digests against known hex strings, one table row for a kind and an input. A
 * row is hashed twice, in one update and byte by byte, so the state carried between updates is
 * tested along with the result.
 */
#include "platform/Digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What servers compute of the same bytes (sha256sum, sha1sum, md5sum, zlib's crc32).
TEST(Digest, MatchesTheKnownDigestsWhateverTheDataIsCutInto)
{
    const struct {
        std::string Data;
        TDigestKind Kind;
        const char* Hex;
    } cases[] = {
        {"hello world\n", TDigestKind::Sha256, "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447"},
        {"hello world\n", TDigestKind::Sha1, "22596363b3de40b06f981fb85d82312e8c0ed511"},
        {"hello world\n", TDigestKind::Md5, "6f5902ac237024bdd0c176cb93063dc4"},
        {"hello world\n", TDigestKind::Crc32, "af083b2d"},
        {"", TDigestKind::Sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"", TDigestKind::Crc32, "00000000"},
        {"123456789", TDigestKind::Crc32, "cbf43926"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(DigestName(c.Kind)) + " of \"" + c.Data + "\"");
        TDigest whole(c.Kind);
        whole.Update(c.Data.data(), c.Data.size());
        EXPECT_EQ(whole.HexDigest(), c.Hex);
        // The digit count given for the kind has to agree as well: 64 for SHA-256, 40 for SHA-1,
        // 32 for MD5 and 8 for CRC-32.
        EXPECT_EQ(std::string(c.Hex).size(), HexDigits(c.Kind));
        TDigest pieces(c.Kind);
        // For the empty rows this loop makes no update at all, so the digest of a fresh object is
        // checked.
        for (char byte : c.Data)
            pieces.Update(&byte, 1);
        EXPECT_EQ(pieces.HexDigest(), c.Hex);
    }
}

} // namespace
