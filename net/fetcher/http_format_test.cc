/*
 * Checks the header functions and the chunked decoder against literal byte strings and exact
 * results. Most tests loop over a table of inputs and expected values and print the input when a
 * row fails. The decoder tests go through DecodeSplit, which feeds one input in two pieces with a
 * tiny output buffer, so that state has to survive between calls. No test depends on another,
 * since each creates its own objects.
 */
#include "net/fetcher/http_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tzl {
namespace {

TEST(HTTPStatusLineTest, Table) {
  const struct {
    const char* text;
    // The length runs through the line feed and no further: 17 for the first row, and 23 for the
    // 404 row, whose trailing X is not counted. A length of 0 marks a line that must be refused.
    size_t length;
    HTTPStatus status;
  } kCases[] = {
      {"HTTP/1.1 200 OK\r\n", 17, 200},       {"HTTP/1.1 200\r\nX: y\r\n", 14, 200},
      {"HTTP/1.0 404 Not Found\nX", 23, 404}, {"HTTP/1.1 099 Low\r\n", 0, 0},
      {"HTTP/1.1 600 High\r\n", 0, 0},        {"HTTP/1.1 20\r\n", 0, 0},
      {"HTTP/1.1  204   No\r\n", 20, 204},    {"HTTX/1.1 200 OK\r\n", 0, 0},
      {"HTTP/1.1 200 OK no end", 0, 0},
  };
  for (const auto& c : kCases) {
    uint32_t major = 0, minor = 0;
    HTTPStatus status = 0;
    size_t n = ParseStatusLine(c.text, strlen(c.text), &major, &minor, &status);
    EXPECT_EQ(n, c.length) << c.text;
    // The outputs mean something only after an accepted line, so refused rows skip these checks.
    if (n) {
      EXPECT_EQ(status, c.status) << c.text;
      EXPECT_EQ(major, 1u);
    }
  }
}

TEST(HTTPHeaderTest, FindHeaderEndAndCap) {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  // The three body bytes "abc" are not part of the header.
  EXPECT_EQ(FindHeaderEnd(h.data(), h.size()), static_cast<int>(h.size() - 3));
  // The first 20 bytes hold the 17-byte status line and "Con", so there is a line end but no empty
  // line yet.
  EXPECT_EQ(FindHeaderEnd(h.data(), 20), 0);
  std::string bare = "HTTP/1.1 200 OK\nA: b\n\n";
  EXPECT_EQ(FindHeaderEnd(bare.data(), bare.size()), static_cast<int>(bare.size()));
  std::string bad = "XTTP/1.1 200 OK\r\n\r\n";
  // The empty line is present, so the bad protocol name gives -1 rather than 0.
  EXPECT_EQ(FindHeaderEnd(bad.data(), bad.size()), -1);
  // Well-formed lines without an empty line, grown past the cap, so that only the size can cause
  // the refusal.
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() < kMaxResponseHeaderSize + 100) endless += "X-Filler: 0123456789\r\n";
  EXPECT_EQ(FindHeaderEnd(endless.data(), endless.size()), kHeaderTooLarge);
  HTTPResponseHeader r;
  EXPECT_FALSE(r.Parse(endless.data(), endless.size()));
  EXPECT_EQ(r.status(), HTTP_NONE);
}

TEST(HTTPHeaderTest, NormalizeFoldsAndFindIgnoresCase) {
  // Combines blanks before a folded line, a bare line feed after a trailing blank, and a final
  // empty line.
  std::string h = "HTTP/1.1 200 OK\r\nX-Long: one  \r\n  two\r\ncontent-length:  42 \n\r\n";
  // NormalizeHeader writes into its argument, so it gets a modifiable copy.
  std::vector<char> text(h.begin(), h.end());
  size_t n = NormalizeHeader(text.data(), text.size());
  ASSERT_GT(n, 2u);
  // The explicit length is needed because the literal contains NULs: 16 + 16 + 20 bytes for the
  // three lines and 1 for the empty one make 53. Both blanks before 42 remain in the text;
  // FindHeader skips them.
  EXPECT_EQ(std::string(text.data(), n), std::string("HTTP/1.1 200 OK\0X-Long: one two\0content-length:  42\0\0", 53));
  EXPECT_STREQ(FindHeader(text.data(), n, "x-long"), "one two");
  EXPECT_STREQ(FindHeader(text.data(), n, "Content-Length"), "42");
  // A name that is only the beginning of a header's name must not match.
  EXPECT_EQ(FindHeader(text.data(), n, "Content"), nullptr);
}

TEST(HTTPHeaderTest, TransferCodings) {
  // An unknown name, or one too long for the token buffer, is a success with a single
  // HTTP_TRANSFER_NONE entry. Only the fifth recognised coding makes the call fail.
  const struct {
    const char* value;
    bool ok;
    std::vector<HTTPTransferCoding> codings;
  } kCases[] = {
      {"chunked", true, {HTTP_TRANSFER_CHUNKED}},
      {"identity, chunked", true, {HTTP_TRANSFER_IDENTITY, HTTP_TRANSFER_CHUNKED}},
      {"Chunked ;q=1 , gzip", true, {HTTP_TRANSFER_CHUNKED, HTTP_TRANSFER_GZIP}},
      {"chunked, br", true, {HTTP_TRANSFER_NONE}},
      {"averyveryverylongname", true, {HTTP_TRANSFER_NONE}},
      {"gzip,gzip,gzip,gzip,chunked", false, {}},
  };
  for (const auto& c : kCases) {
    HTTPTransferCoding codings[4];
    uint32_t count = 0;
    EXPECT_EQ(ParseTransferCodings(c.value, codings, &count), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(std::vector<HTTPTransferCoding>(codings, codings + count), c.codings) << c.value;
    }
  }
  EXPECT_EQ(TransferCodingFromName("GZIP"), HTTP_TRANSFER_GZIP);
  EXPECT_EQ(TransferCodingFromName("HTTP_TRANSFER_DEFLATE"), HTTP_TRANSFER_DEFLATE);
  // Short names ignore case, but enumerator names must match exactly.
  EXPECT_EQ(TransferCodingFromName("http_transfer_deflate"), HTTP_TRANSFER_NONE);
}

TEST(HTTPHeaderTest, ContentRange) {
  // The accepted rows cover a plain range and one with white space at every permitted place and an
  // unknown total. The long number in the last row exceeds 64 bits.
  const struct {
    const char* value;
    bool ok;
    uint64_t first, last, total;
  } kCases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"  bytes  100 - 199 / * ", true, 100, 199, ~0ull},
      {"bytes */1000", false, 0, 0, 0},
      {"bytes 1-2/3x", false, 0, 0, 0},
      {"octets 1-2/3", false, 0, 0, 0},
      {"bytes 99999999999999999999-1/2", false, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    uint64_t f = 0, l = 0, t = 0;
    EXPECT_EQ(ParseContentRange(c.value, &f, &l, &t), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(f, c.first);
      EXPECT_EQ(l, c.last);
      EXPECT_EQ(t, c.total);
    }
  }
}

TEST(HTTPHeaderTest, ParseByStatus) {
  const uint64_t U = HTTPResponseHeader::kUnknownSize;
  // In refused rows the numbers are placeholders that are never compared. The chunked row with
  // Content-Length 5 expects an unknown size, as the coding takes precedence, and the 404 and 302
  // rows expect a total of 0 whatever their size.
  const struct {
    const char* header;
    bool ok;
    uint64_t size, offset, total;
    uint32_t codings;
  } kCases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, 1000, 0, 1000, 0},
      {"HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", true, 7, 0, 7, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", true, U, 0, U, 1},
      {"HTTP/1.1 200 OK\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true, U, 0, U, 2},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, 0, 0, 0, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\n\r\n", true, 100, 100, 1000, 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/*\r\n\r\n", true, 100, 100, U, 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 199-100/1000\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-1000/1000\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 206 Partial\r\n\r\n", false, 0, 0, 0, 0},
      {"HTTP/1.1 404 Not Found\r\n\r\n", true, U, 0, 0, 0},
      {"HTTP/1.1 302 Found\r\nContent-Length: 5\r\n\r\n", true, 5, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    // A fresh record for each row, because Parse refuses one that already holds a status.
    HTTPResponseHeader r;
    EXPECT_EQ(r.Parse(c.header, strlen(c.header)), c.ok) << c.header;
    if (!c.ok) {
      EXPECT_EQ(r.status(), HTTP_NONE);
      continue;
    }
    EXPECT_EQ(r.contentSize(), c.size) << c.header;
    EXPECT_EQ(r.contentOffset(), c.offset) << c.header;
    EXPECT_EQ(r.totalSize(), c.total) << c.header;
    EXPECT_EQ(r.codingCount(), c.codings) << c.header;
  }
}

TEST(HTTPStatusTest, Names) {
  EXPECT_STREQ(StatusName(200), "HTTP_200_OK");
  EXPECT_STREQ(StatusName(416), "HTTP_416_Request_Range_Not_Satisfiable");
  // 429 is not among the listed names, so this checks the generated form.
  EXPECT_STREQ(StatusName(429), "HTTP_429");
  EXPECT_EQ(StatusName(600), nullptr);
}

TEST(HTTPRequestHeaderTest, BytesAndGrowth) {
  HTTPRequestHeader h;
  h.SetRequestLine("GET", URL("http://cdn.invalid:8080/data/ab/cd?x=1"), false);
  // The range ends at 3000000000 + 100 - 1 = 3000000099, a value too large for a signed 32-bit
  // integer.
  EXPECT_TRUE(h.AddRange(3000000000ull, 100));
  h.Close();
  // The second call must add nothing; the expected text below ends in just one empty line.
  h.Close();
  EXPECT_FALSE(h.AddHeader("Late", "no"));
  EXPECT_EQ(std::string(h.data(), h.size()),
            "GET /data/ab/cd?x=1 HTTP/1.1\r\nHost: cdn.invalid:8080\r\nRange: bytes=3000000000-3000000099\r\n\r\n");
  // The whole header fits the 256-byte fixed buffer, so nothing was allocated.
  EXPECT_FALSE(h.dynamic());

  HTTPRequestHeader big;
  // The URL has 317 characters, so writing the target alone forces the move to a heap block.
  std::string path = "http://h.invalid/" + std::string(300, 'a');
  big.SetRequestLine("GET", URL(path), true);
  EXPECT_TRUE(big.dynamic());
  // Twenty lines of 42 bytes add 840 bytes, more than the spare room of the first block, so the
  // header has to move again with its contents intact.
  for (int i = 0; i < 20; ++i) big.AddHeader("X-Some-Header", "value of a certain length");
  big.Close();
  std::string text(big.data(), big.size());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("GET " + path + " HTTP/1.1\r\nHost: h.invalid\r\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

// Decodes input fed in pieces: each cut point splits the input once.
std::string DecodeSplit(const std::string& input, size_t cut, bool* ok, bool* done) {
  // One decoder serves both pieces, so a cut inside a size line, the data or a line end tests what
  // it remembers.
  HTTPChunkedDecoder d;
  std::string out;
  *ok = true;
  size_t pos = 0;
  // Holds the bytes that the decoder has been offered but has not yet consumed.
  std::string pending;
  const size_t cuts[2] = {cut, input.size()};
  for (size_t end : cuts) {
    pending += input.substr(pos, end - pos);
    pos = end;
    // The limit ends the loop even if a faulty decoder kept reporting progress without emptying
    // pending.
    for (int guard = 0; guard < 1000 && !pending.empty(); ++guard) {
      uint8_t buf[3];  // a small output forces many passes
      uint32_t in = static_cast<uint32_t>(pending.size()), outSize = sizeof buf;
      if (!d.Decode(reinterpret_cast<const uint8_t*>(pending.data()), &in, buf, &outSize, false)) {
        *ok = false;
        // *done is not written on this path, so callers set it beforehand.
        return out;
      }
      out.append(reinterpret_cast<char*>(buf), outSize);
      pending.erase(0, in);
      // Neither input taken nor output made means that the decoder waits for the next piece.
      if (in == 0 && outSize == 0) break;
    }
  }
  *done = d.IsDone();
  return out;
}

TEST(HTTPChunkedDecoderTest, SplitAtEveryByte) {
  // Has a plain chunk, one with an extension, the last chunk and a trailer line, so the cuts fall
  // in every kind of element.
  const std::string body = "4\r\nabcd\r\n5;ext=1\r\nefghi\r\n0\r\nTrailer: x\r\n\r\n";
  // Both ends are included: a cut at 0 leaves the first piece empty, and one at the full size
  // leaves the second empty.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    bool ok = false, done = false;
    EXPECT_EQ(DecodeSplit(body, cut, &ok, &done), "abcdefghi") << cut;
    EXPECT_TRUE(ok) << cut;
    EXPECT_TRUE(done) << cut;
  }
}

TEST(HTTPChunkedDecoderTest, Errors) {
  // Each input is cut in half. The 300-digit line overflows the 256-byte line buffer, while the
  // 17-digit one fits there but exceeds the limit of 16; the zeros in the row after it don't
  // count.
  const struct {
    std::string input;
    bool ok;
    bool done;
  } kCases[] = {
      {"4\nabcd\n0\n\n", true, true},                  // bare line feeds
      {"4\r\nabcd\r\r\n0\r\n\r\n", false, false},      // two carriage returns
      {std::string(300, '1') + "\r\n", false, false},  // size line too long
      {"11111111111111111\r\n", false, false},         // 17 significant digits
      {"000000000000000000001\r\nx\r\n0\r\n\r\n", true, true},
      {"4 junk\r\n", false, false},
      {"4\r\nabcdX\r\n", false, false},  // data not followed by its line end
      {"4\r\nWi", true, false},          // waits for more
  };
  for (const auto& c : kCases) {
    bool ok = false, done = false;
    DecodeSplit(c.input, c.input.size() / 2, &ok, &done);
    EXPECT_EQ(ok, c.ok) << c.input;
    if (ok) {
      EXPECT_EQ(done, c.done) << c.input;
    }
  }

  // Input that ends while the body is incomplete is an error when flushing.
  HTTPChunkedDecoder d;
  const char partial[] = "4\r\nWi";
  uint8_t out[16];
  // Five bytes leave out the literal's terminator. They hold the size line and 2 of the 4 data
  // bytes, so all input is consumed with the chunk unfinished.
  uint32_t in = 5, outSize = sizeof out;
  EXPECT_FALSE(d.Decode(reinterpret_cast<const uint8_t*>(partial), &in, out, &outSize, true));

  // Bytes after the end are not consumed.
  HTTPChunkedDecoder e;
  const char full[] = "1\r\nA\r\n0\r\n\r\nHTTP/1.1";
  in = sizeof full - 1;
  outSize = sizeof out;
  EXPECT_TRUE(e.Decode(reinterpret_cast<const uint8_t*>(full), &in, out, &outSize, false));
  // The body takes 3 + 3 + 3 + 2 = 11 bytes, so the text of a following response stays with the
  // caller.
  EXPECT_EQ(in, 11u);
  EXPECT_EQ(outSize, 1u);
  EXPECT_TRUE(e.Finish());
}

}  // namespace
}  // namespace tzl
