/*
 * Implements the storage client for Azure blob containers over plain HTTP requests. A call turns
 * its abfs uri into a BlobRef, builds a request and passes it through send_request, which adds the
 * credential and sorts the result into a response, a service failure or another error. Each public
 * method then gives that result its own meaning, for example a 404 as "absent". State files use
 * etags as versions, so a conditional write or delete only takes effect on the version the caller
 * read. The factories at the end pick the credential and host suffix before a client exists.
 */
#include "engine/io/storage/providers/adls_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <variant>
#include <vector>

#include "engine/core/core_error.h"
#include "engine/io/storage/core/ranged_byte_source.h"
#include "engine/core/storage/keys.h"
#include "engine/core/storage/uri_check.h"
#include "engine/io/storage/object_store/download_sink.h"
#include "engine/io/storage/object_store/object_store_ops.h"
#include "engine/io/storage/providers/client_cache.h"
#include "engine/io/storage/providers/cloud_builders.h"
#include "engine/io/storage/providers/cloud_common.h"
#include "lib/base/base64.h"
#include "lib/base/file.h"
#include "lib/net/http/token_source.h"
#include "lib/base/time.h"
#include "lib/net/aws/xml_answer.h"
#include "lib/net/azure/shared_key.h"

namespace vayl {
namespace {

using Outcome = std::variant<http::Response, AdlsFailure, Error>;

// Where one blob lives: its account, container and path in the container.
struct BlobRef {
  std::string account;
  std::string container;
  std::string path;
};

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// to unsigned char are needed since tolower is undefined for negative values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Takes the error code from the header first, since the answer to a HEAD request has no body, and
// falls back to the Code element of an XML Error document. A 409 with a code gives "service error:
// http status 409 (BlobAlreadyExists)"; without one the parentheses are left out.
AdlsFailure failure_of_answer(const http::Response& r) {
  AdlsFailure f;
  f.status = r.status;
  if (const std::string* code = r.header("x-ms-error-code")) f.code = *code;
  if (f.code.empty() && !r.body.empty()) {
    if (auto answer = aws::parse_xml_answer(r.body); answer && answer->root == "Error")
      f.code = answer->find("Code").value_or("");
  }
  f.text = f.code.empty() ? fmt::format("service error: http status {}", r.status)
                          : fmt::format("service error: http status {} ({})", r.status, f.code);
  return f;
}

// Gives two digits, so "Mar" at index 2 becomes "03". The match is case-sensitive, and an unknown
// name gives an empty string, which adls_time_text turns into no time.
std::string month_number(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == name) return fmt::format("{:02}", i + 1);
  return "";
}

// Leading dots are dropped because endpoint() puts its own dot between account and suffix:
// ".blob.core.windows.net" would otherwise give a host with two dots in a row.
std::string suffix_setting(const azure::Environment& env, std::string_view name, std::string_view fallback) {
  std::string s = env.var(name).value_or(std::string(fallback));
  while (s.starts_with('.')) s.erase(0, 1);
  return s;
}

// Holds one account's settings and credential. The configured account and container serve listings
// and object_uri, while calls that take an abfs uri use the account and container named in it.
class AdlsStorageClient final : public StorageClient {
 public:
  AdlsStorageClient(AdlsSettings settings, std::string blob_suffix, std::shared_ptr<http::TokenSource> source,
                    std::unique_ptr<http::Client> http)
      : settings_(std::move(settings)),
        blob_suffix_(std::move(blob_suffix)),
        tokens_(source ? std::make_unique<http::BearerTokenCache>(http::fetch_from(std::move(source))) : nullptr),
        http_(std::move(http)) {}

  // Collects every page before returning, so a failure on a later page fails the whole listing and
  // no partial list reaches the caller.
  Result<std::vector<ObjectEntry>> list_objects(std::string_view prefix) const override {
    // Backslashes become "/", leading "/" go; a trailing "/" stays (it names a folder).
    std::string p = normalize_slashes(prefix);
    std::string normalized(prefix);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    // The slash matters because the service matches prefixes as text: "logs/" stays inside that
    // folder, while "logs" would also match "logs2/a.csv".
    if (!p.empty() && normalized.ends_with('/')) p += '/';
    auto fail = [](std::string_view text) { return core_storage(fmt::format("adls list failed: {}", text)); };
    std::vector<ObjectEntry> out;
    std::optional<std::string> marker;
    for (;;) {
      std::string url = fmt::format("{}/{}?restype=container&comp=list&prefix={}", endpoint(settings_.account),
                                    enc(settings_.container, false), enc(p, false));
      // A page size of zero leaves the parameter out, and the service then applies its own page
      // limit.
      if (settings_.list_page_size > 0) url += fmt::format("&maxresults={}", settings_.list_page_size);
      if (marker) url += "&marker=" + enc(*marker, false);
      Outcome r = send("GET", url, {}, {}, nullptr, false);
      if (auto* e = std::get_if<Error>(&r)) return fail(e->display());
      if (auto* f = std::get_if<AdlsFailure>(&r)) return fail(f->text);
      auto page = aws::parse_xml_answer(std::get<http::Response>(r).body);
      if (!page || page->root != "EnumerationResults")
        return core_storage("adls list decode failed: the listing is not an EnumerationResults document");
      std::optional<ObjectEntry> current;
      // Stores the entry being built, if there is one. The leaves arrive as a flat list, so a new
      // Name is the only sign that the previous blob is complete.
      auto flush = [&] {
        if (current) out.push_back(std::move(*current));
        current.reset();
      };
      for (const auto& leaf : page->leaves) {
        if (leaf.path == "Blobs/Blob/Name") {
          flush();
          current = ObjectEntry{};
          current->key = leaf.text;
          current->uri = format_abfs_uri(settings_.container, settings_.account, leaf.text);
        } else if (current && leaf.path == "Blobs/Blob/Properties/Content-Length") {
          char* end = nullptr;
          unsigned long long v = std::strtoull(leaf.text.c_str(), &end, 10);
          // The size is set only when the whole text was read as a number; otherwise the entry
          // stays in the list without one.
          if (!leaf.text.empty() && end != nullptr && *end == '\0') current->size = v;
        } else if (current && leaf.path == "Blobs/Blob/Properties/Last-Modified") {
          current->last_modified = adls_time_text(leaf.text);
        }
      }
      // No further Name follows the last blob of a page, so it has to be stored here or it would
      // be lost.
      flush();
      auto next = page->find("NextMarker");
      // The service marks the last page with an empty NextMarker, so an empty element ends the
      // loop just as a missing one does.
      if (next && !next->empty()) {
        marker = *next;
      } else {
        break;
      }
    }
    // Sorted once over all pages, by the bytes of the uri, so the order does not depend on where
    // pages were split.
    std::stable_sort(out.begin(), out.end(), [](const ObjectEntry& a, const ObjectEntry& b) { return a.uri < b.uri; });
    return out;
  }

  // The body is streamed into the sink rather than held in memory. The sink is committed only
  // after a 2xx answer, and a failed commit fails the download.
  Result<std::filesystem::path> download_to_file(std::string_view uri,
                                                 const std::filesystem::path& directory) const override {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return core_storage("adls download requires a blob path");
    std::filesystem::path local = local_download_path(directory, b.path);
    DownloadSink sink(local);
    Outcome r = send("GET", blob_url(b), {}, {}, &sink, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<AdlsFailure>(&r)) return core_storage(fmt::format("adls download failed: {}", f->text));
    VAYL_TRY(sink.commit());
    return local;
  }

  Status upload_from_file(const std::filesystem::path& local_path, std::string_view uri) const override {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return core_storage("adls upload requires a blob path");
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return Error::io(ec);
    // A file of exactly the threshold size still goes up in one request; one byte more switches to
    // blocks. The single request names the file as its body, so the content is not loaded here.
    if (size > settings_.block_threshold_bytes) return upload_blocks(b, local_path, size);
    http::Request req = put_blob(b, "application/octet-stream");
    req.body_file = local_path;
    req.body_file_size = size;
    Outcome r = send_request(req, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<AdlsFailure>(&r)) return core_storage(fmt::format("adls upload failed: {}", f->text));
    return ok_status();
  }

  Result<std::string> object_uri(std::string_view key) const override {
    return format_abfs_uri(settings_.container, settings_.account, normalize_slashes(key));
  }

  // The copy goes through a temporary directory with this client's own download and upload, so the
  // data passes through this machine and the two uris may name different containers.
  Status copy_object(std::string_view source_uri, std::string_view destination_uri) const override {
    return copy_via_temp_dir(*this, source_uri, destination_uri);
  }

  // A blob that is already gone counts as deleted, so a retried archive step succeeds.
  Status delete_object(std::string_view uri) const override {
    BlobRef b = blob_of(uri);
    // A uri without a blob path names nothing to delete, so it succeeds without a request.
    if (b.path.empty()) return ok_status();
    Outcome r = send("DELETE", blob_url(b), {}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<AdlsFailure>(&r); f != nullptr && f->status != 404)
      return core_storage(fmt::format("adls delete failed: {}", f->text));
    return ok_status();
  }

  // One properties request in the account and container that the uri names.
  Result<bool> object_exists(std::string_view uri) const override {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return false;
    VAYL_ASSIGN_OR_RETURN(auto head, properties(b));
    return head.has_value();
  }

  // Returns the content with its etag as the version, to be handed back later to write_conditional
  // or delete_conditional. An absent blob is an empty optional, not an error.
  Result<std::optional<VersionedObject>> read_versioned(std::string_view uri) const override {
    VAYL_ASSIGN_OR_RETURN(BlobRef b, state_blob(uri));
    Outcome r = send("GET", blob_url(b), {}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return core_storage(fmt::format("adls download failed: {}", e->display()));
    if (auto* f = std::get_if<AdlsFailure>(&r)) {
      if (f->status == 404) return std::optional<VersionedObject>();
      return core_storage(fmt::format("adls download failed: {}", f->text));
    }
    auto& resp = std::get<http::Response>(r);
    const std::string* etag = resp.header("etag");
    // Without an etag the content could not be protected by a later conditional write, so the read
    // fails instead of returning an unusable version.
    if (etag == nullptr) return core_storage(fmt::format("adls download response for {} is missing an etag", b.path));
    return std::optional<VersionedObject>(VersionedObject{std::move(resp.body), *etag});
  }

  // Returns the new etag when the write took effect and an empty optional when another version is
  // in place; errors are kept for everything else. With `expected` the blob must still have that
  // etag, and without it the blob must not exist yet.
  Result<std::optional<std::string>> write_conditional(std::string_view uri, const std::optional<std::string>& expected,
                                                       std::string_view content) const override {
    VAYL_ASSIGN_OR_RETURN(BlobRef b, state_blob(uri));
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
      http::Request req = put_blob(b, "application/json");
      if (expected) {
        req.headers.emplace_back("If-Match", *expected);
      } else {
        req.headers.emplace_back("If-None-Match", "*");
      }
      req.body = std::string(content);
      // The HTTP client must not repeat this request by itself: if the first try was applied but
      // its answer lost, a blind repeat would fail its own precondition and look like a conflict.
      // This loop does the repeating, with a look at the blob in between.
      Outcome r = send_request(req, nullptr, true);
      if (auto* resp = std::get_if<http::Response>(&r)) {
        const std::string* etag = resp->header("etag");
        if (etag == nullptr)
          return core_storage(fmt::format("adls upload response for {} is missing an etag", b.path));
        return std::optional<std::string>(*etag);
      }
      if (auto* e = std::get_if<Error>(&r)) return core_storage(fmt::format("adls upload failed: {}", e->display()));
      const AdlsFailure& f = std::get<AdlsFailure>(r);
      // A create that finds a blob may be answered with 409 and BlobAlreadyExists instead of 412,
      // so both count as a conflict. With an expected etag a 409 is not a conflict and ends as an
      // error below.
      if (f.status == 412 || (!expected && is_blob_already_exists(f))) return std::optional<std::string>();
      bool throttled = f.status == 429 || f.status == 503;
      // A 503 is both throttled and ambiguous, so it is checked against the blob before the next
      // try, while a 429 is simply tried again. Other statuses, such as 403, fail at once.
      bool ambiguous = f.status == 0 || f.status >= 500;
      if (!throttled && !ambiguous) return core_storage(fmt::format("adls upload failed: {}", f.text));
      if (ambiguous) {
        // The answer may be lost after the service applied the write: the blob tells.
        auto back = read_versioned(format_abfs_uri(b.container, b.account, b.path));
        // Equal content is taken as proof that the write was applied, and the etag just read
        // becomes the new version. A failed read or different content leads to another try, up to
        // three in all.
        if (back.ok() && back->has_value() && (*back)->content == content)
          return std::optional<std::string>((*back)->version);
      }
      if (attempt == kAttempts) return core_storage(fmt::format("adls upload failed: {}", f.text));
    }
  }

  Result<std::optional<std::string>> delete_conditional(std::string_view uri,
                                                        const std::optional<std::string>& expected) const override {
    // Without an expected version no request is sent and the result is kDeletedResult at once.
    if (!expected) return std::optional<std::string>(std::string(kDeletedResult));
    VAYL_ASSIGN_OR_RETURN(BlobRef b, state_blob(uri));
    Outcome r = send("DELETE", blob_url(b), {{"If-Match", *expected}}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return core_storage(fmt::format("adls delete failed: {}", e->display()));
    if (auto* f = std::get_if<AdlsFailure>(&r)) {
      if (f->status == 412) {
        // Some services answer a blob that is gone with a failed precondition: gone is deleted.
        auto head = properties(b);
        // Only a confirmed absence counts as deleted. If the blob is there, or the properties
        // request itself fails, the answer is an empty optional, meaning a conflict.
        if (head.ok() && !head->has_value()) return std::optional<std::string>(std::string(kDeletedResult));
        return std::optional<std::string>();
      }
      if (f->status == 404) return std::optional<std::string>(std::string(kDeletedResult));
      return core_storage(fmt::format("adls delete failed: {}", f->text));
    }
    return std::optional<std::string>(std::string(kDeletedResult));
  }

  Result<std::optional<ObjectHead>> head_object(std::string_view uri) const override {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return core_storage("adls state operation requires a blob path");
    return properties(b);
  }

  Result<std::string> read_range(std::string_view uri, std::uint64_t offset, std::uint64_t length) const override {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return core_storage("adls download requires a blob path");
    return range(b, offset, length);
  }

  Result<std::shared_ptr<ByteSource>> open_byte_source(std::string_view uri) const override;

  // Sends the bytes in one request whatever their number; the block threshold applies to
  // upload_from_file only.
  Status upload_bytes(std::string_view uri, std::string_view bytes) const override {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return core_storage("adls upload requires a blob path");
    http::Request req = put_blob(b, "application/octet-stream");
    req.body = std::string(bytes);
    Outcome r = send_request(req, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<AdlsFailure>(&r)) return core_storage(fmt::format("adls upload failed: {}", f->text));
    return ok_status();
  }

  // Reads exactly `length` bytes or fails. Both read_range and the byte source from
  // open_byte_source come through here.
  Result<std::string> range(const BlobRef& b, std::uint64_t offset, std::uint64_t length) const {
    // An HTTP range names its last byte, so it cannot express an empty one, and `length - 1` would
    // wrap around.
    if (length == 0) return std::string();
    // Both ends are inclusive: offset 100 and length 50 ask for "bytes=100-149".
    Outcome r = send("GET", blob_url(b), {{"x-ms-range", fmt::format("bytes={}-{}", offset, offset + length - 1)}}, {},
                     nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return core_storage(fmt::format("adls download failed: {}", e->display()));
    if (auto* f = std::get_if<AdlsFailure>(&r)) return core_storage(fmt::format("adls download failed: {}", f->text));
    std::string body = std::move(std::get<http::Response>(r).body);
    // Catches a blob that ends inside the range as well as an answer that ignores the range and
    // sends the whole blob.
    if (body.size() != length)
      return core_storage(
          fmt::format("adls download failed: expected {} bytes at offset {}, got {}", length, offset, body.size()));
    return body;
  }

  // A HEAD request gives size and etag without the content. A 404 becomes an empty optional, which
  // object_exists, head_object, delete_conditional and open_byte_source each read as "no such
  // blob".
  Result<std::optional<ObjectHead>> properties(const BlobRef& b) const {
    Outcome r = send("HEAD", blob_url(b), {}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return core_storage(fmt::format("adls get properties failed: {}", e->display()));
    if (auto* f = std::get_if<AdlsFailure>(&r)) {
      if (f->status == 404) return std::optional<ObjectHead>();
      return core_storage(fmt::format("adls get properties failed: {}", f->text));
    }
    auto& resp = std::get<http::Response>(r);
    const std::string* etag = resp.header("etag");
    const std::string* length = resp.header("content-length");
    if (etag == nullptr || length == nullptr)
      return core_storage("adls get properties failed: the answer lacks its etag or length");
    return std::optional<ObjectHead>(ObjectHead{std::strtoull(length->c_str(), nullptr, 10), *etag});
  }

 private:
  std::string endpoint(std::string_view account) const { return fmt::format("https://{}.{}", account, blob_suffix_); }

  static std::string enc(std::string_view s, bool keep_slash) { return http::uri_encode(s, keep_slash); }

  // The account, container and blob path of an abfs uri; an empty path when the uri is no abfs
  // uri of the Data Lake host suffix (the blob-path rule).
  BlobRef blob_of(std::string_view uri) const {
    // The configured account and container stay in place unless the uri parses as an abfs uri.
    BlobRef b{settings_.account, settings_.container, ""};
    auto parsed = parse_abfs_uri(uri);
    if (parsed.ok()) {
      b.account = parsed->account;
      b.container = parsed->container;
      b.path = parsed->path;
      return b;
    }
    // A uri that does not parse may still contain the Data Lake host; then everything after
    // ".<suffix>/" is the path, less any leading slashes. Without the host the path stays empty,
    // which callers treat as "no blob".
    std::string needle = fmt::format(".{}/", adls_dfs_host_suffix());
    size_t at = uri.find(needle);
    if (at == std::string_view::npos) return b;
    std::string_view path = uri.substr(at + needle.size());
    while (path.starts_with('/')) path.remove_prefix(1);
    b.path = std::string(path);
    return b;
  }

  // The blob_of step for versioned reads and conditional calls, where an empty path is an error
  // and never "absent".
  Result<BlobRef> state_blob(std::string_view uri) const {
    BlobRef b = blob_of(uri);
    if (b.path.empty()) return core_storage("adls state operation requires a blob path");
    return b;
  }

  std::string blob_url(const BlobRef& b) const {
    // The container is encoded whole, but the path keeps its "/" so that folders stay separate
    // segments of the url.
    return fmt::format("{}/{}/{}", endpoint(b.account), enc(b.container, false), enc(b.path, true));
  }

  http::Request put_blob(const BlobRef& b, std::string_view content_type) const {
    http::Request req;
    req.method = "PUT";
    req.url = blob_url(b);
    // The service requires the blob type header on a request that creates a blob in one step.
    req.headers = {{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", std::string(content_type)}};
    return req;
  }

  // Sends the file as separate blocks and then a list that joins them in order. The blob changes
  // only when that list is accepted, so a failure before it leaves the earlier content in place.
  Status upload_blocks(const BlobRef& b, const std::filesystem::path& local_path, std::uint64_t size) const {
    auto fail = [](std::string_view text) { return core_storage(fmt::format("adls upload failed: {}", text)); };
    UniqueFile file;
    {
      VAYL_ASSIGN_OR_RETURN(file, open_unique_file(local_path, "rb"));
    }
    // At least one byte, since a block size of zero would keep the loop from advancing.
    std::uint64_t piece = std::max<std::uint64_t>(1, settings_.block_bytes);
    std::vector<std::string> ids;
    std::string buffer;
    for (std::uint64_t offset = 0; offset < size; offset += piece) {
      // The last block takes what is left: 10 bytes in pieces of 4 give blocks of 4, 4 and 2.
      std::uint64_t n = std::min(piece, size - offset);
      buffer.resize(n);
      // A file that became shorter after its size was taken ends up here, before any block list is
      // sent.
      if (std::fread(buffer.data(), 1, n, file.get()) != n) return Error::io(errno ? errno : EIO);
      // Block ids of one blob must all have the same length.
      std::string id = base64_encode(fmt::format("block-{:010}", ids.size()));
      http::Request req;
      req.method = "PUT";
      // Base64 text may hold "+", "/" and "=", which have their own meaning in a url, so the id is
      // encoded. The block list below carries the same id unencoded.
      req.url = blob_url(b) + "?comp=block&blockid=" + enc(id, false);
      req.body = buffer;
      Outcome r = send_request(req, nullptr, false);
      if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
      if (auto* f = std::get_if<AdlsFailure>(&r)) return fail(f->text);
      ids.push_back(std::move(id));
    }
    std::string list = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The order of this list is the order of the bytes in the blob. "Latest" takes the most
    // recently uploaded block of that id.
    for (const auto& id : ids) list += "<Latest>" + id + "</Latest>";
    list += "</BlockList>";
    http::Request commit;
    commit.method = "PUT";
    commit.url = blob_url(b) + "?comp=blocklist";
    // The Content-Type here describes the XML body; the type of the finished blob goes in its own
    // header.
    commit.headers = {{"x-ms-blob-content-type", "application/octet-stream"}, {"Content-Type", "application/xml"}};
    commit.body = std::move(list);
    Outcome r = send_request(commit, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<AdlsFailure>(&r)) return fail(f->text);
    return ok_status();
  }

  Outcome send(std::string method, std::string url, http::Headers headers, std::string body, http::BodySink* sink,
               bool single_attempt) const {
    http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return send_request(req, sink, single_attempt);
  }

  // Authorises the request (token, key or SAS) and sends it; a 401 with a token drops the token and
  // sends once more with a fresh one.
  Outcome send_request(const http::Request& req, http::BodySink* sink, bool single_attempt) const {
    for (int pass = 0;; ++pass) {
      // Each pass starts from a fresh copy, so the second one does not carry the old Authorization
      // header along.
      http::Request r = req;
      // Added before signing because a shared key signature covers the x-ms- headers; a header of
      // that kind added afterwards would make the signature wrong.
      r.headers.emplace_back("x-ms-version", std::string(azure::kBlobServiceVersion));
      // A token source takes precedence over an account key, and a key over a SAS token. With none
      // of them the request goes out unsigned.
      if (tokens_) {
        auto token = tokens_->get();
        if (!token.ok()) {
          AdlsFailure f;
          f.text = fmt::format("authentication failed: {}", token.error().display());
          return f;
        }
        r.headers.emplace_back("Authorization", "Bearer " + *token);
      } else if (settings_.account_key) {
        r.headers.emplace_back("x-ms-date", azure::rfc1123_date(http::unix_seconds_now()));
        if (auto st = azure::sign_shared_key(r, settings_.account, *settings_.account_key, http::unix_seconds_now());
            !st.ok()) {
          AdlsFailure f;
          f.text = st.error().display();
          return f;
        }
      } else if (settings_.sas_token) {
        r.url = azure::with_sas_token(std::move(r.url), *settings_.sas_token);
      }
      if (single_attempt) r.max_attempts = 1;
      auto answer = http_->send(r, sink);
      if (!answer.ok()) {
        Error e = std::move(answer).error();
        // HTTP failures become an AdlsFailure so that callers add their own "adls ... failed" text
        // and write_conditional can try again; other errors pass through unchanged.
        if (const auto* hf = e.as<http::HttpFailure>()) {
          AdlsFailure f;
          f.text = hf->display();
          return f;
        }
        return e;
      }
      // Only the first pass may retry, so a second 401 is returned as an ordinary failure instead
      // of looping.
      if (answer->status == 401 && tokens_ && pass == 0) {
        tokens_->invalidate();
        continue;
      }
      if (answer->status >= 200 && answer->status < 300) return std::move(*answer);
      return failure_of_answer(*answer);
    }
  }

  AdlsSettings settings_;
  std::string blob_suffix_;
  // Null when the client was built without a token source; send_request then uses the key or SAS
  // token from the settings.
  std::unique_ptr<http::BearerTokenCache> tokens_;
  std::unique_ptr<http::Client> http_;
};

// Asks for the properties first, because the source needs the size up front and a missing blob
// should fail on opening, not on the first read.
Result<std::shared_ptr<ByteSource>> AdlsStorageClient::open_byte_source(std::string_view uri) const {
  BlobRef b = blob_of(uri);
  if (b.path.empty()) return core_storage("adls download requires a blob path");
  VAYL_ASSIGN_OR_RETURN(auto head, properties(b));
  if (!head) return core_storage(fmt::format("adls get properties failed: no blob at {}", uri), std::string(uri));
  // The fetch function keeps a plain pointer to this client, so the client must outlive the
  // returned source. The BlobRef is moved in, so later reads do not parse the uri again.
  RangedByteSource::Fetch fetch = [this, b = std::move(b)](std::uint64_t offset, std::uint64_t length) {
    return range(b, offset, length);
  };
  return std::shared_ptr<ByteSource>(
      std::make_shared<RangedByteSource>(std::int64_t(head->size), std::move(fetch), "adls download failed"));
}

}  // namespace

// The code is compared as well as the status because the service uses 409 for other conflicts too,
// and those must not pass for an existing blob.
bool is_blob_already_exists(const AdlsFailure& failure) {
  return failure.status == 409 && iequals(failure.code, "BlobAlreadyExists");
}

std::optional<std::string> adls_time_text(std::string_view text) {
  // "Tue, 04 Mar 2025 07:05:09 GMT"
  if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
  std::string month = month_number(text.substr(8, 3));
  if (month.empty()) return std::nullopt;
  // The example above becomes "2025-03-04T07:05:09Z". The weekday is ignored, and
  // listing_time_text has the final say on the result.
  std::string iso = fmt::format("{}-{}-{}T{}Z", text.substr(12, 4), month, text.substr(5, 2), text.substr(17, 8));
  return listing_time_text(iso);
}

std::string adls_blob_host_suffix(const azure::Environment& env) {
  return suffix_setting(env, "VAYL_ADLS_BLOB_HOST_SUFFIX", "blob.core.windows.net");
}

Result<std::unique_ptr<StorageClient>> make_adls_client(AdlsSettings settings) {
  default_extra_ca_file(settings.http, settings.environment);
  std::string suffix = adls_blob_host_suffix(settings.environment);
  std::shared_ptr<http::TokenSource> source = std::move(settings.token_source);
  // A credential is looked up from the environment only when the settings bring no token source,
  // key or SAS token.
  if (!source && !settings.account_key && !settings.sas_token) {
    auto chosen = azure::choose_storage_credential(settings.environment, settings.http);
    if (!chosen.ok()) return core_storage(chosen.error().display());
    source = std::move(*chosen);
  }
  // The HTTP client is created while `settings` is still whole; the next statement moves it into
  // the storage client.
  VAYL_ASSIGN_OR_RETURN(auto http, http::Client::create(settings.http));
  return std::unique_ptr<StorageClient>(std::make_unique<AdlsStorageClient>(std::move(settings), std::move(suffix),
                                                                            std::move(source), std::move(http)));
}

// Fills in only the account and container, and fails when the definition lacks either. All other
// settings keep their defaults, and make_adls_client does the rest.
Result<std::unique_ptr<StorageClient>> build_adls_client(const StorageDefinition& definition) {
  AdlsSettings settings;
  VAYL_ASSIGN_OR_RETURN(settings.account, require_storage_field(definition, definition.account, "account", "adls"));
  VAYL_ASSIGN_OR_RETURN(settings.container,
                        require_storage_field(definition, definition.container, "container", "adls"));
  return make_adls_client(std::move(settings));
}

}  // namespace vayl
