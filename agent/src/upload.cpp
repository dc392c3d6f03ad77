/*
 * Sends an attempt's output to storage and then, for images and videos, a preview of it.
 * upload_one opens the source, asks trevik for a URL with the exact byte count, and runs put on a
 * blocking worker; put repeats put_once, which streams a Body through libcurl. upload_preview
 * takes the same path with a file made from the output. Errors of the blocking PUT come back as
 * text and are thrown again in the coroutine, and a failed preview does not undo the output's
 * upload.
 */
#include "upload.hpp"

#include <curl/curl.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Support/Text.hpp"
#include "Support/Uuid.hpp"
#include "error.hpp"
#include "http.hpp"
#include "logging.hpp"
#include "preview.hpp"
#include "values.hpp"

namespace agent::upload {
using nlohmann::json;
using nlohmann::ordered_json;
namespace {

const Log kLog("upload");

// The multipart body of one file part, framed here rather than by libcurl's form reader, whose
// extra copy of every buffer slows large uploads by a good third.
struct Body {
  std::string head, tail;
  Stream* stream;
  // These counters carry the position from one libcurl callback to the next, so a Body serves a
  // single transfer.
  uint64_t streamed = 0;
  size_t head_sent = 0, tail_sent = 0;
  std::string error;

  // Must equal the bytes that read() hands out, since put_once declares it as the request's size:
  // a head of 200, a stream of 1000 and a tail of 40 make 1240.
  uint64_t length() const { return head.size() + stream->length + tail.size(); }

  size_t copy_out(const std::string& text, size_t& sent, char* out, size_t n) {
    size_t got = std::min(n, text.size() - sent);
    std::memcpy(out, text.data() + sent, got);
    sent += got;
    return got;
  }

  // Fills up to n bytes; CURL_READFUNC_ABORT once the stream fails or ends early.
  size_t read(char* out, size_t n) {
    // One call may cross all three parts. With room for 100, 30 bytes of head left, a stream of 50
    // and a tail of 40, it fills 30 + 50 + 20; the next call gives 20 and the one after 0, which
    // tells libcurl the body is complete.
    size_t filled = copy_out(head, head_sent, out, n);
    while (filled < n && streamed < stream->length) {
      // Capped by the declared length as well, so a file that has grown since it was opened adds
      // no extra bytes.
      size_t want = static_cast<size_t>(std::min<uint64_t>(n - filled, stream->length - streamed));
      size_t got = 0;
      // An exception must not pass through libcurl's C code, so its text is kept in error and
      // put_once returns it.
      try {
        got = stream->read(out + filled, want);
      } catch (const std::exception& e) {
        error = chain_text(e);
        return CURL_READFUNC_ABORT;
      }
      if (got == 0) {
        error = "the source ended after " + std::to_string(streamed) + " of " + std::to_string(stream->length) + " bytes";
        return CURL_READFUNC_ABORT;
      }
      streamed += got;
      filled += got;
    }
    // An empty stream gets here on the first call, so its closing boundary is still sent.
    if (streamed == stream->length) filled += copy_out(tail, tail_sent, out + filled, n - filled);
    return filled;
  }
};

size_t read_body(char* buffer, size_t size, size_t count, void* arg) { return static_cast<Body*>(arg)->read(buffer, size * count); }

// A header value's quoted string, escaped as browsers escape form file names.
std::string quoted_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    // A raw quote would end the file name, and a line break would end the part's header line:
    // a"b.png becomes a%22b.png.
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// Needs text on both sides of the first slash and only printable ASCII without spaces, so no line
// break can get into the part's header. "image/png" passes, "image/" does not.
bool valid_content_type(const std::string& type) {
  auto slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (unsigned char c : type)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

size_t keep_body(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() < 4096) body->append(data, std::min(size * count, 4096 - body->size()));
  // Reports the whole chunk as taken even when the text is full; a smaller count would make
  // libcurl fail the transfer.
  return size * count;
}

// One PUT; nullopt on success, else the error and whether another try may help.
std::optional<std::pair<std::string, bool>> put_once(const std::string& url, const std::string& name,
                                                     const std::string& content_type, Stream& stream) {
  // A bad type or URL would fail the same way again, so both are marked as not worth another try.
  if (!valid_content_type(content_type)) return std::pair{"bad content type " + content_type, false};
  try {
    http::require_web_url(url);
  } catch (const std::exception& e) {
    return std::pair{std::string(e.what()), false};
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::pair{std::string("couldn't start an HTTP request"), true};
  CURL* c = curl.get();
  // From ids in the usual 36-character form this takes the first 8 and the last 12 characters,
  // which leaves out the dashes.
  auto boundary = "------------------------" + support::uuidV4().substr(0, 8) + support::uuidV4().substr(24);
  Body body{"--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted_name(name) +
                "\"\r\nContent-Type: " + content_type + "\r\n\r\n",
            "\r\n--" + boundary + "--\r\n", &stream, 0, 0, 0, ""};
  curl_slist* list = curl_slist_append(nullptr, "Range: bytes=0-");
  list = curl_slist_append(list, "x-uploadthing-version: 7.7.4");
  list = curl_slist_append(list, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  // No wait for a "100 Continue" that storage services seldom send.
  list = curl_slist_append(list, "Expect:");
  // libcurl does not copy the list, so it has to live until the transfer is over, as do body and
  // answer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  std::string answer;
  http::web_only(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Makes the request a PUT whose bytes come from read_body; the size set below goes out as its
  // Content-Length.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.length()));
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for its timeouts, which threaded programs can't rely on.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  // Limits the whole transfer to 30 minutes, connecting included.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1800000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  CURLcode code = curl_easy_perform(c);
  // Checked before libcurl's code, which would only say that a callback aborted, not why the
  // source failed.
  if (!body.error.empty()) return std::pair{body.error, true};
  // The URL is presigned: only curl's own text, never the address.
  if (code != CURLE_OK) return std::pair{std::string(curl_easy_strerror(code)), true};
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status < 300) return std::nullopt;
  std::string cut;
  // Keeps at most 300 characters of the answer and stops only where a character starts, so none is
  // split.
  for (size_t i = 0, chars = 0; i < answer.size(); ++i) {
    if ((static_cast<unsigned char>(answer[i]) & 0xC0) != 0x80 && chars++ == 300) break;
    cut += answer[i];
  }
  // Any 4xx ends the tries; other failing statuses, such as 503, may be tried again.
  return std::pair{"UploadThing answered HTTP " + http::status_text(status) + ": " + cut, !(status >= 400 && status < 500)};
}

struct UrlAnswer {
  bool drop = false;
  std::string url, object_key;
};

// Three outcomes: a drop, a URL with its key, or nullopt for every other shape. Drop is tested
// first, so it wins even if a URL comes along.
std::optional<UrlAnswer> read_url_answer(const json& answer) {
  if (answer.is_object() && answer.contains("drop") && answer["drop"] == true) return UrlAnswer{true, "", ""};
  if (answer.is_object() && answer.contains("url") && answer["url"].is_string() && answer.contains("objectKey") &&
      answer["objectKey"].is_string())
    return UrlAnswer{false, answer["url"].get<std::string>(), answer["objectKey"].get<std::string>()};
  return std::nullopt;
}

std::string extension_or_bin(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "bin" : name.substr(dot + 1);
}

}  // namespace

awaitable<std::optional<PreviewRecord>> upload_preview(const control::Reporter& reporter, const std::string& attempt,
                                                       const Source& source, Timing timing) {
  // A View output is copied to a scratch file first; both scratch files go when the step ends.
  std::shared_ptr<preview::Scratch> copy;
  std::filesystem::path local;
  if (auto* file = std::get_if<Source::File>(&source.from)) {
    local = file->path;
  } else {
    auto& view = std::get<Source::View>(source.from);
    copy = std::make_shared<preview::Scratch>(extension_or_bin(view.file.filename));
    local = copy->path();
    // The work gets its own copies, so it does not depend on the source reference while it runs on
    // another thread.
    auto client = view.client;
    auto output = view.file;
    auto work = [client, output, local] {
      client.view_to_file(output, local);
      return 0;
    };
    co_await run_blocking(std::move(work));
  }
  auto made = co_await preview::make(local);
  ordered_json args;
  args["attemptId"] = attempt;
  args["bytes"] = made.bytes;
  auto report = control::Report::action("trevik/agent:previewUploadUrl", values::to_plain(args));
  // Stays empty both on a timeout and on a refusal; the text in refused tells the two apart below.
  std::optional<json> asked;
  std::string refused;
  try {
    asked = co_await with_timeout(reporter.ask(std::move(report)), timing.preview_url_limit);
  } catch (const std::exception& e) {
    refused = e.what();
  }
  if (!refused.empty()) throw Error("trevik gave no preview upload URL: " + refused);
  if (!asked) throw Error("trevik gave no preview upload URL within " + control::short_duration(timing.preview_url_limit));
  auto target = read_url_answer(*asked);
  if (target && target->drop) co_return std::nullopt;
  if (!target) throw Error("unexpected previewUploadUrl answer: " + redact_url(*asked).dump());
  auto url = target->url;
  // Only the path goes to the worker; made stays in this coroutine and holds the file until the
  // upload is over.
  auto path = made.file->path();
  auto work1 = [url, path, timing]() -> std::string {
    try {
      Source file{Source::File{path}};
      // The opened stream serves the first try; put opens the file again through the source for
      // later ones.
      put(url, "preview.webp", "image/webp", file, file.open(), timing);
      return "";
    } catch (const std::exception& e) {
      return chain_text(e);
    }
  };
  auto error = co_await run_blocking(std::move(work1));
  if (!error.empty()) throw Error("uploading the preview", Error(error));
  co_return PreviewRecord{target->object_key, made.bytes, made.width, made.height};
}

std::optional<Kind> content_type_for(const std::string& filename) {
  static const std::pair<const char*, Kind> kTable[] = {
      {"png", {"image", "image/png"}},      {"jpg", {"image", "image/jpeg"}},       {"jpeg", {"image", "image/jpeg"}},
      {"gif", {"image", "image/gif"}},      {"webp", {"image", "image/webp"}},      {"mp4", {"video", "video/mp4"}},
      {"mov", {"video", "video/quicktime"}}, {"mkv", {"video", "video/x-matroska"}}, {"webm", {"video", "video/webm"}},
      {"wav", {"audio", "audio/wav"}},      {"mp3", {"audio", "audio/mpeg"}},       {"m4a", {"audio", "audio/mp4"}},
      {"ogg", {"audio", "audio/ogg"}},      {"flac", {"audio", "audio/flac"}}};
  auto dot = filename.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  auto ext = support::toLower(filename.substr(dot + 1));
  for (auto& [e, kind] : kTable)
    if (ext == e) return kind;
  return std::nullopt;
}

json redact_url(json value) {
  // Only a "url" at the top level is replaced, so one nested deeper would stay readable in an
  // error text.
  if (value.is_object() && value.contains("url")) value["url"] = "<redacted>";
  return value;
}

ordered_json OutputRecord::json() const {
  ordered_json j;
  j["kind"] = kind;
  j["objectKey"] = object_key;
  j["filename"] = filename;
  j["contentType"] = content_type;
  j["bytes"] = bytes;
  if (preview) {
    ordered_json p;
    p["objectKey"] = preview->object_key;
    p["bytes"] = preview->bytes;
    p["width"] = preview->width;
    p["height"] = preview->height;
    j["preview"] = p;
  } else {
    // The key is written even without a preview, as null, so a reader finds the same keys in each
    // record.
    j["preview"] = nullptr;
  }
  return j;
}

void put(const std::string& url, const std::string& name, const std::string& content_type, const Source& source,
         Stream first, const Timing& timing) {
  std::string last = "upload failed";
  // Read before the first try moves the stream away. A source that reopens with another size ends
  // the upload at once, because upload_one asked for its URL with this byte count.
  const uint64_t expected = first.length;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // A failed try may have used up part of its stream, so each later one starts from a fresh one.
    Stream stream = attempt == 1 ? std::move(first) : source.open();
    if (stream.length != expected)
      throw Error(name + " changed size between tries (" + std::to_string(expected) + " then " +
                  std::to_string(stream.length) + " bytes)");
    auto failure = put_once(url, name, content_type, stream);
    if (!failure) return;
    last = failure->first;
    if (!failure->second) break;
    // With the default pause this waits 2 s after the first try and 4 s after the second; after
    // the third the error is thrown without a wait.
    if (attempt < 3) std::this_thread::sleep_for(timing.pause * attempt);
  }
  throw Error(last);
}

awaitable<Uploaded> upload_one(const control::Reporter& reporter, const std::string& attempt, const std::string& name,
                               Kind kind, Source source, Timing timing) {
  // Lambdas are named before they are awaited: GCC 12 destroys temporaries of a co_await twice.
  auto open_source = [source]() -> std::shared_ptr<Stream> { return std::make_shared<Stream>(source.open()); };
  auto opened = co_await run_blocking(std::move(open_source));
  // Kept apart from the stream, which send moves away; the URL request and the final record must
  // name the same size.
  const uint64_t length = opened->length;
  std::function<control::Report()> make = [attempt, name, kind, length] {
    ordered_json args;
    args["attemptId"] = attempt;
    args["filename"] = name;
    args["contentType"] = kind.content_type;
    args["bytes"] = length;
    return control::Report::action("trevik/agent:outputUploadUrl", values::to_plain(args));
  };
  json answer;
  try {
    answer = co_await reporter.ask_patiently(make);
  } catch (const std::exception& e) {
    throw Error("trevik gave no upload URL for " + name + ": " + e.what());
  }
  auto target = read_url_answer(answer);
  if (target && target->drop) {
    kLog.info("trevik dropped this output; the job is gone", {{"attempt", attempt}, {"filename", name}});
    co_return Dropped{};
  }
  if (!target) throw Error("unexpected outputUploadUrl answer for " + name + ": " + redact_url(answer).dump());
  auto url = target->url;
  auto send = [url, name, kind, source, opened, timing]() -> std::string {
    try {
      // Moves the shared stream out, so send can run only once; retries inside put reopen the
      // source.
      put(url, name, kind.content_type, source, std::move(*opened), timing);
      return "";
    } catch (const std::exception& e) {
      return chain_text(e);
    }
  };
  auto error = co_await run_blocking(std::move(send));
  if (!error.empty()) throw Error("uploading " + name, Error(error));
  OutputRecord record{kind.kind, target->object_key, name, kind.content_type, length, std::nullopt};
  if (std::string(kind.kind) == "image" || std::string(kind.kind) == "video") {
    std::string failure;
    // The output is already stored here, so a failed preview is only logged. A failed or dropped
    // one leaves the record's preview empty, and audio never asks for one.
    try {
      record.preview = co_await upload_preview(reporter, attempt, source, timing);
    } catch (const std::exception& e) {
      failure = chain_text(e);
    }
    if (!failure.empty()) kLog.warn("no preview for this output", {{"attempt", attempt}, {"filename", name}, {"error", failure}});
  }
  co_return record;
}

}  // namespace agent::upload
