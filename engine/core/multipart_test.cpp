/*
 * Feeds multipart bodies to the form parser through a callback, in pieces of a chosen size, and
 * checks the text fields and files that come out or the exact message of the ValueError thrown.
 * Bodies are written by hand with CRLF line ends, and the boundary passed in the content type has
 * to match the one in the body. The streamed parse is also compared with split_multipart, which
 * takes the whole body at once. Later tests add a spool folder, upload names and size limits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tb/engine.h"
#include "tb/files.h"

namespace tb::engine {
namespace {
using namespace std::string_literals;

// A body that arrives in pieces of at most `step` bytes.
ByteSource source_of(const std::string& body, std::size_t step = 7) {
  // The lambda keeps a reference to the body, so the string must outlive the returned source. A
  // sink that returns false ends the feed early.
  return [&body, step](const std::function<bool(const char*, std::size_t)>& sink) {
    // A 16-byte body with step 7 arrives as 7, 7 and 2 bytes. The step must not be zero, or the
    // loop would not advance.
    for (std::size_t at = 0; at < body.size(); at += step)
      if (!sink(body.data() + at, std::min(step, body.size() - at))) return;
  };
}

// Announces the body's exact size and uses the default step of 7, so headers and delimiters are
// cut in the middle even in the simple tests.
MultipartForm parse(const std::string& content_type, const std::string& body) {
  return parse_multipart(content_type, std::to_string(body.size()), source_of(body));
}

// The s suffix keeps the NUL byte inside the audio content; a plain literal turned into a string
// would end there. The title carries one byte, FF, that is not valid UTF-8, and the third part
// spells its header name in lower case.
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
  // The boundary is found whatever the media type is, with or without quotes, and ends at the next
  // semicolon.
  for (const std::string type : {"multipart/form-data; boundary=XyZ", "multipart/form-data; boundary=\"XyZ\"",
                                 "text/plain; charset=x; boundary=XyZ; other=1"}) {
    const MultipartForm form = parse(type, body);
    // The valid two-byte letter survives, while the lone FF byte becomes U+FFFD, written as EF BF
    // BD.
    EXPECT_EQ(form.fields, (std::map<std::string, std::string>{{"job_id", "job-1"},
                                                                 {"title", "Canci\xC3\xB3n \xEF\xBF\xBD"}}))
        << type;
    // An assertion that stops the test, because at() below would throw if the file were missing.
    ASSERT_EQ(form.files.count("audio"), 1u) << type;
    // The folders of a Windows path are dropped from the file name. The expected content below
    // gives its length, 12 (4 + 1 + 2 + 4 + 1), since the NUL would otherwise cut it short.
    EXPECT_EQ(form.files.at("audio").filename, "My Song.wav");
    // Only the CRLF before the next delimiter goes; the content's own line feed stays.
    EXPECT_EQ(form.files.at("audio").content, std::string("RIFF\0\r\ndata\n", 12));
  }
}

TEST(MultipartTest, BoundaryAndLengthHeaders) {
  // The parameter name is matched by case, so "Boundary" does not count, and an empty value is
  // treated like a missing one.
  for (const std::string type : {"multipart/form-data; Boundary=XyZ", "multipart/form-data", "", "boundary=;"}) {
    try {
      parse(type, standard_body);
      ADD_FAILURE() << type;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Missing multipart boundary") << type;
    }
  }
  // An empty value does not end the search: the second boundary parameter is taken.
  EXPECT_EQ(multipart_delimiter("boundary=;boundary=b"), "--b");
  // All the quotes around the value go, not just one pair.
  EXPECT_EQ(multipart_delimiter("multipart/form-data; boundary=\"\"x\"\""), "--x");
  // A blank after the value belongs to the delimiter: the standard body is then one
  // piece, and its file part is never found.
  const MultipartForm blank = parse("multipart/form-data; boundary=XyZ ; x=y", standard_body);
  EXPECT_TRUE(blank.files.empty());
  EXPECT_EQ(blank.fields.count("title"), 0u);
  // Without Content-Length nothing is read.
  const MultipartForm unread = parse_multipart("multipart/form-data; boundary=XyZ", std::nullopt, source_of(standard_body));
  EXPECT_TRUE(unread.fields.empty() && unread.files.empty());

  // Refused are a minus sign, text without digits, trailing characters, exponents, doubled signs,
  // a blank between digits and a number too large for 64 bits.
  for (const std::string length : {"-1", "abc", "", "12x", "1e3", "99999999999999999999999", "+", "++1", "+-1", "1 2"}) {
    try {
      parse_multipart("multipart/form-data; boundary=XyZ", length, source_of(standard_body));
      ADD_FAILURE() << length;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Content-Length must be a non-negative integer, got " + json_quote(length));
    }
  }
  // Blanks around the number are dropped, unlike the inner blank of "1 2" above.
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
  // Content-Length bytes are read, and not one more.
  const std::string cut = standard_body.substr(0, standard_body.find("title"));
  // The cut falls inside the second part's header, right after the opening quote of its name. The
  // source still offers the whole body, so only the announced length keeps the title and the audio
  // out.
  const MultipartForm first =
      parse_multipart("multipart/form-data; boundary=XyZ", std::to_string(cut.size()), source_of(standard_body, 3));
  EXPECT_EQ(first.fields, (std::map<std::string, std::string>{{"job_id", "job-1"}}));
  EXPECT_TRUE(first.files.empty());
}

// Builds a body with a single part for boundary "b". The disposition is the complete header line
// without its line break.
std::string one_part(const std::string& disposition, const std::string& content = "data") {
  return "--b\r\n" + disposition + "\r\n\r\n" + content + "\r\n--b--\r\n";
}

TEST(MultipartTest, PartNamesAndFileNames) {
  // Two empty maps mean that the part is dropped without an error.
  struct Case {
    std::string disposition;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> files;  // name -> file name
  };
  // An empty file name makes the part a text field. A name that is missing, empty or unquoted
  // drops the part. Both slashes and backslashes separate folders, "." components do not count (so
  // "dir/x/." gives "x"), and semicolons inside quotes belong to the value.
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
    // Reduces the files to their names, so that comparing whole maps also catches an unexpected
    // extra file.
    for (const auto& [name, file] : form.files) files[name] = file.filename;
    EXPECT_EQ(files, c.files) << c.disposition;
  }
}

TEST(MultipartTest, UnusableUploadNamesAreRefused) {
  // These names have no usable last component, or hold a NUL; the explicit length 7 keeps that NUL
  // in the string. Unlike an empty file name, they raise an error instead of turning the part into
  // a field.
  for (const std::string& filename : std::vector<std::string>{".", "..", "dir/..", "/", "\\.\\", std::string("x\0y.wav", 7)}) {
    const std::string body = one_part("Content-Disposition: form-data; name=\"audio\"; filename=\"" + filename + "\"");
    try {
      parse("multipart/form-data; boundary=b", body);
      ADD_FAILURE() << filename;
    } catch (const ValueError& e) {
      // The message quotes the name as it was sent, folders included, not just its last component.
      EXPECT_EQ(std::string(e.what()), "Invalid upload file name: " + json_quote(filename));
    }
  }
}

TEST(MultipartTest, LaterPartsReplaceEarlierOnes) {
  // Text and file parts share the name "x" without replacing each other, as fields and files are
  // separate maps. The last part has no blank line after its headers and so gets an empty value.
  const std::string body =
      "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"f\"\r\n\r\n3\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"x\"; filename=\"g\"\r\n\r\n4\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"headless\"\r\n--b--\r\n";
  const MultipartForm form = parse("multipart/form-data; boundary=b", body);
  EXPECT_EQ(form.fields, (std::map<std::string, std::string>{{"x", "2"}, {"headless", ""}}));
  EXPECT_EQ(form.files.at("x").filename, "g");
  EXPECT_EQ(form.files.at("x").content, "4");
  EXPECT_EQ(form.files.at("x").size, 1u);
  // A body without the delimiter gives an empty form, not an error.
  const MultipartForm none = parse("multipart/form-data; boundary=zz", "no delimiter here\r\n\r\nat all");
  EXPECT_TRUE(none.fields.empty() && none.files.empty());
}

// The body is read as it arrives: wherever the pieces break, the form is the
// one the whole body gives, with delimiters, blank lines and line breaks cut anywhere.
TEST(MultipartTest, PiecesOfAnySizeGiveTheSameForm) {
  // The bodies put delimiters in awkward places: straight after the blank line that ends the
  // headers, inside "--b-", next to content made only of line breaks, and at the very end of the
  // input.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"XyZ", standard_body},
      {"b", "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n"
            "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.wav\"\r\n\r\n\r\n\r\n--b-\r\n\r\n"
            "--b\r\nContent-Disposition: form-data; name=\"headless\"\r\n--b--\r\nepilogue"},
      {"b", "--b\r\n\r\n\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n--b\r\n"
            "Content-Disposition: form-data; name=\"y\"\r\n\r\n\r\n--b\r\n"
            "Content-Disposition: form-data; name=\"z\"\r\n\r\n--b\r\n--b--"},
      {"b", "--b\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.wav\"\r\n\r\n--b--b-"},
  };
  for (const auto& [boundary, body] : bodies) {
    // The reference comes from the whole body in memory. The loop shows only that both ways agree;
    // the literal values at the end pin down what the result is.
    const MultipartForm expected = split_multipart(body, "--" + boundary);
    // Steps run from single bytes up to the whole body in one piece.
    for (std::size_t step = 1; step <= body.size(); ++step) {
      const MultipartForm form =
          parse_multipart("multipart/form-data; boundary=" + boundary, std::to_string(body.size()), source_of(body, step));
      EXPECT_EQ(form.fields, expected.fields) << step << ": " << body;
      EXPECT_EQ(form.files, expected.files) << step << ": " << body;
    }
  }
  // What the whole body gives, written out for the second one.
  const MultipartForm second = split_multipart(bodies[1].second, "--b");
  EXPECT_EQ(second.fields, (std::map<std::string, std::string>{{"x", "1"}, {"headless", ""}}));
  // Four line breaks follow the file's headers: two end the headers, one is content and the last
  // belongs to the delimiter.
  EXPECT_EQ(second.files.at("f").content, "\r\n") << "\"--b-\" holds the delimiter";
}

// File parts go to disk as they arrive, into an unnamed file beside where
// store_upload puts them; the form holds their size, not their bytes. A chunked
// body runs to its end, without a Content-Length.
TEST(MultipartTest, FilePartsAreSpooledToDisk) {
  const files::TemporaryFolder work(std::filesystem::temp_directory_path(), "tb-multipart-");
  std::string song(3 << 20, '\0');
  // The second term breaks the 256-byte period of the first. Without it all the 65536-byte pieces
  // would be equal, and a lost order or a repeated piece would not show.
  for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<char>(i * 31 + i / 977);
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"job_id\"\r\n\r\nj\r\n"
                           "--b\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"Song.wav\"\r\n\r\n" +
                           song + "\r\n--b--\r\n";
  const std::filesystem::path inputs = inputs_folder(work.path());
  // The unchunked pass has to come first: its check for an empty folder would fail once Song.wav
  // has been stored.
  for (const bool chunked : {false, true}) {
    // Kept in a named string because the optional passed below holds only a view of it.
    const std::string length = std::to_string(body.size());
    const MultipartForm form =
        parse_multipart("multipart/form-data; boundary=b", chunked ? std::nullopt : std::optional<std::string_view>(length),
                        source_of(body, 65536), {.chunked = chunked, .spool = inputs});
    EXPECT_EQ(form.fields.at("job_id"), "j");
    const UploadedFile& audio = form.files.at("audio");
    EXPECT_EQ(audio.content, "") << "not held in memory";
    EXPECT_EQ(audio.size, song.size());
    ASSERT_TRUE(audio.spooled);
    if (!chunked) {
      EXPECT_TRUE(std::filesystem::is_empty(inputs)) << "nothing named before it is stored";
    }
    EXPECT_EQ(store_upload(work.path(), audio), inputs / "Song.wav");
    EXPECT_EQ(files::read_file(inputs / "Song.wav"), song);
  }
  // Both passes stored the same name, so the second replaced the first file instead of adding
  // another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(inputs), std::filesystem::directory_iterator()), 1);
}

// Names the engine cannot use are refused before any byte is stored, in the
// system's words and without echoing a name that is too long.
TEST(MultipartTest, UploadNamesTheEngineCannotUse) {
  // One byte over the limit: 197 letters and the 4 bytes of ".wav" make 201.
  const std::string too_long = std::string(MAX_UPLOAD_NAME_BYTES - 3, 'a') + ".wav";
  const std::string invalid = "Invalid upload file name: ";
  // Control characters are refused with the name quoted, including U+0085, which takes two bytes
  // in UTF-8. Names that are too long get a fixed text.
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"line\nbreak.wav", invalid + json_quote("line\nbreak.wav")},
      {"tab\t.wav", invalid + json_quote("tab\t.wav")},
      {"del\x7F.wav", invalid + json_quote("del\x7F.wav")},
      {"c1\xC2\x85.wav", invalid + json_quote("c1\xC2\x85.wav")},
      {too_long, "The upload's file name is too long: use at most 200 bytes"},
      {std::string(4000, 'n') + ".mp3", "The upload's file name is too long: use at most 200 bytes"},
  };
  for (const auto& c : cases) {
    try {
      check_upload_name(c.name);
      ADD_FAILURE() << c.name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Every letter of "Ⱥ" (2 bytes) is 3 bytes in lower case: the song folder's name would not fit.
  std::string grows;
  // 90 letters of 2 bytes and ".wav" make 184 bytes, within the limit, but the lower-case letters
  // alone take 270.
  for (int i = 0; i < 90; ++i) grows += "\xC8\xBA";
  EXPECT_THROW(check_upload_name(grows + ".wav"), ValueError);
  // The first name is exactly 200 bytes long, the largest size accepted.
  for (const std::string& name : {std::string(MAX_UPLOAD_NAME_BYTES - 4, 'a') + ".wav", std::string("Canci\xC3\xB3n.mp3"), std::string("a")})
    EXPECT_NO_THROW(check_upload_name(name)) << name;

  // In a form: refused before its content is read, so nothing is stored.
  const files::TemporaryFolder work(std::filesystem::temp_directory_path(), "tb-multipart-");
  const std::filesystem::path inputs = inputs_folder(work.path());
  const std::string body = one_part("Content-Disposition: form-data; name=\"audio\"; filename=\"" + too_long + "\"", "bytes");
  EXPECT_THROW(parse_multipart("multipart/form-data; boundary=b", std::to_string(body.size()), source_of(body), {.spool = inputs}), ValueError);
  EXPECT_TRUE(std::filesystem::is_empty(inputs));
}

// Part headers and text fields are held in memory and file parts hold a
// descriptor each: all within their bounds.
TEST(MultipartTest, HeadersAndFieldsHaveTheirBounds) {
  // The padding alone is as long as the limit, so the rest of the headers takes them over it.
  const std::string long_head = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\nX-Pad: " +
                                std::string(MAX_PART_HEADER_BYTES, 'p') + "\r\n\r\nv\r\n--b--";
  const std::string long_field = one_part("Content-Disposition: form-data; name=\"x\"", std::string(MAX_FORM_FIELD_BYTES + 1, 'f'));
  std::string many_files;
  // Runs once more than the limit, giving 33 parts. Their names differ, so none replaces another.
  for (std::size_t i = 0; i <= MAX_FORM_FILE_PARTS; ++i)
    many_files += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"x.wav\"\r\n\r\nx\r\n";
  many_files += "--b--";
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {long_head, "A form part's headers are longer than the 65536 bytes allowed"},
      {long_field, "The form's text fields are longer than the 16777216 bytes allowed"},
      {many_files, "The form has more than the 32 file parts allowed"},
  };
  for (const auto& c : cases) {
    // The limits must hold both when a part grows piece by piece and when the body arrives at
    // once.
    for (const std::size_t step : {std::size_t{4096}, c.body.size()}) {
      try {
        parse_multipart("multipart/form-data; boundary=b", std::to_string(c.body.size()), source_of(c.body, step));
        ADD_FAILURE() << c.message;
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // A field of exactly the limit still passes; the one above is a single byte longer.
  const std::string fits = one_part("Content-Disposition: form-data; name=\"x\"", std::string(MAX_FORM_FIELD_BYTES, 'f'));
  EXPECT_EQ(parse_multipart("multipart/form-data; boundary=b", std::to_string(fits.size()), source_of(fits, 65536)).fields.at("x").size(),
            MAX_FORM_FIELD_BYTES);
}

TEST(MultipartTest, BassChordSwitch) {
  EXPECT_TRUE(wants_bass_chords({}));
  // Only the exact text "0" turns the switch off. Nothing is trimmed or read as a number, so " 0"
  // and "00" leave it on, as does a missing field.
  for (const std::string value : {"1", "", "no", "false", " 0", "00"}) {
    EXPECT_TRUE(wants_bass_chords({{"bass_chords", value}})) << value;
  }
  EXPECT_FALSE(wants_bass_chords({{"bass_chords", "0"}}));
}

}  // namespace
}  // namespace tb::engine
