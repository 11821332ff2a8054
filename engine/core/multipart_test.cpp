#include <gtest/gtest.h>

#include <cstring>

#include "tb/engine.h"

namespace tb::engine {
namespace {
using namespace std::string_literals;

// A stream that hands out `body` in pieces of at most `step` bytes.
ByteSource source_of(const std::string& body, std::size_t step = 7) {
  auto offset = std::make_shared<std::size_t>(0);
  return [&body, offset, step](char* buffer, std::size_t size) {
    const std::size_t n = std::min({size, step, body.size() - *offset});
    std::memcpy(buffer, body.data() + *offset, n);
    *offset += n;
    return n;
  };
}

MultipartForm parse(const std::string& content_type, const std::string& body) {
  return parse_multipart(content_type, std::to_string(body.size()), source_of(body));
}

const std::string standard_body =
    "--XyZ\r\n"s
    "Content-Disposition: form-data; name=\"job_id\"\r\n\r\n"s
    "job-1\r\n"s
    "--XyZ\r\n"s
    "Content-Disposition: form-data; name=\"title\"\r\n\r\n"s
    "Canci\xC3\xB3n \xFF\r\n"s
    "--XyZ\r\n"s
    "content-disposition: form-data; name=\"audio\"; filename=\"C:\\Users\\me\\My Song.wav\"\r\n"s
    "Content-Type: audio/wav\r\n\r\n"s
    "RIFF\0\r\ndata\n\r\n"s
    "--XyZ--\r\n"s;

TEST(MultipartTest, StandardForm) {
  const std::string body(standard_body.data(), standard_body.size());
  for (const std::string type : {"multipart/form-data; boundary=XyZ", "multipart/form-data; boundary=\"XyZ\"",
                                 "text/plain; charset=x; boundary=XyZ; other=1"}) {
    const MultipartForm form = parse(type, body);
    EXPECT_EQ(form.fields, (std::map<std::string, std::string>{{"job_id", "job-1"},
                                                                 {"title", "Canci\xC3\xB3n \xEF\xBF\xBD"}}))
        << type;
    ASSERT_EQ(form.files.count("audio"), 1u) << type;
    EXPECT_EQ(form.files.at("audio").filename, "My Song.wav");
    // Only the CRLF before the next delimiter goes; the content's own line feed stays.
    EXPECT_EQ(form.files.at("audio").content, std::string("RIFF\0\r\ndata\n", 12));
  }
}

TEST(MultipartTest, BoundaryAndLengthHeaders) {
  for (const std::string type : {"multipart/form-data; Boundary=XyZ", "multipart/form-data", "", "boundary=;"}) {
    try {
      parse(type, standard_body);
      ADD_FAILURE() << type;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Missing multipart boundary") << type;
    }
  }
  EXPECT_EQ(multipart_delimiter("boundary=;boundary=b"), "--b");
  EXPECT_EQ(multipart_delimiter("multipart/form-data; boundary=\"\"x\"\""), "--x");
  // A blank after the value belongs to the delimiter: the standard body is then one
  // piece, and its file part is never found.
  const MultipartForm blank = parse("multipart/form-data; boundary=XyZ ; x=y", standard_body);
  EXPECT_TRUE(blank.files.empty());
  EXPECT_EQ(blank.fields.count("title"), 0u);
  // Without Content-Length nothing is read.
  const MultipartForm unread = parse_multipart("multipart/form-data; boundary=XyZ", std::nullopt, source_of(standard_body));
  EXPECT_TRUE(unread.fields.empty() && unread.files.empty());

  for (const std::string length : {"-1", "abc", "", "12x", "1e3", "99999999999999999999999", "+", "++1", "+-1", "1 2"}) {
    try {
      parse_multipart("multipart/form-data; boundary=XyZ", length, source_of(standard_body));
      ADD_FAILURE() << length;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Content-Length must be a non-negative integer, got " + json_quote(length));
    }
  }
  EXPECT_EQ(content_length_value(" 12 "), 12u);
  EXPECT_EQ(content_length_value("+12"), 12u);  // an explicit plus sign is still a decimal integer
}

TEST(MultipartTest, ShortBodyAndHugeAnnouncedLength) {
  // The stream ends early: what arrived is parsed, and nothing is reserved for the
  // announced petabyte (the sanitizer's allocator would refuse it).
  const MultipartForm form =
      parse_multipart("multipart/form-data; boundary=XyZ", "1000000000000000", source_of(standard_body));
  EXPECT_EQ(form.fields.at("job_id"), "job-1");
  EXPECT_EQ(form.files.at("audio").filename, "My Song.wav");
  const std::string body = "0123456789";
  EXPECT_EQ(read_body(4, source_of(body, 3)), "0123");
}

std::string one_part(const std::string& disposition, const std::string& content = "data") {
  return "--b\r\n" + disposition + "\r\n\r\n" + content + "\r\n--b--\r\n";
}

TEST(MultipartTest, PartNamesAndFileNames) {
  struct Case {
    std::string disposition;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> files;  // name -> file name
  };
  const std::vector<Case> cases = {
      {R"(Content-Disposition: form-data; name="a"; filename="")", {{"a", "data"}}, {}},
      {R"(Content-Disposition: form-data; filename="x.wav")", {}, {}},
      {R"(Content-Disposition: form-data; name=""; filename="x.wav")", {}, {}},
      {R"(Content-Disposition: form-data; name=unquoted)", {}, {}},
      {R"(Content-Disposition: form-data; name="a"; filename="dir/x/.")", {}, {{"a", "x"}}},
      {R"(Content-Disposition: form-data; name="a"; filename="/abs/path/song.mp3")", {}, {{"a", "song.mp3"}}},
      {R"(Content-Disposition: form-data; name="a"; filename="..\..\x.wav")", {}, {{"a", "x.wav"}}},
      // The file name parameter written first does not lend its value to the name.
      {R"(Content-Disposition: form-data; filename="x.wav"; name="audio")", {}, {{"audio", "x.wav"}}},
      {R"(Content-Disposition: form-data; name="a;b"; filename="c;d.wav")", {}, {{"a;b", "c;d.wav"}}},
      {R"(Content-Type: text/plain)", {}, {}},
  };
  for (const Case& c : cases) {
    const MultipartForm form = parse("multipart/form-data; boundary=b", one_part(c.disposition));
    EXPECT_EQ(form.fields, c.fields) << c.disposition;
    std::map<std::string, std::string> files;
    for (const auto& [name, file] : form.files) files[name] = file.filename;
    EXPECT_EQ(files, c.files) << c.disposition;
  }
}

TEST(MultipartTest, UnusableUploadNamesAreRefused) {
  for (const std::string& filename : std::vector<std::string>{".", "..", "dir/..", "/", "\\.\\", std::string("x\0y.wav", 7)}) {
    const std::string body = one_part("Content-Disposition: form-data; name=\"audio\"; filename=\"" + filename + "\"");
    try {
      parse("multipart/form-data; boundary=b", body);
      ADD_FAILURE() << filename;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid upload file name: " + json_quote(filename));
    }
  }
}

TEST(MultipartTest, LaterPartsReplaceEarlierOnes) {
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"f\"\r\n\r\n3\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"g\"\r\n\r\n4\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"headless\"\r\n--b--\r\n";
  const MultipartForm form = parse("multipart/form-data; boundary=b", body);
  EXPECT_EQ(form.fields, (std::map<std::string, std::string>{{"x", "2"}, {"headless", ""}}));
  EXPECT_EQ(form.files.at("x"), (UploadedFile{"g", "4"}));
  const MultipartForm none = parse("multipart/form-data; boundary=zz", "no delimiter here\r\n\r\nat all");
  EXPECT_TRUE(none.fields.empty() && none.files.empty());
}

TEST(MultipartTest, BassChordSwitch) {
  EXPECT_TRUE(wants_bass_chords({}));
  for (const std::string value : {"1", "", "no", "false", " 0", "00"}) {
    EXPECT_TRUE(wants_bass_chords({{"bass_chords", value}})) << value;
  }
  EXPECT_FALSE(wants_bass_chords({{"bass_chords", "0"}}));
}

}  // namespace
}  // namespace tb::engine
