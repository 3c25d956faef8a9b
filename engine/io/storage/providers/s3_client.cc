#include "engine/io/storage/providers/s3_client.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "engine/core/core_error.h"
#include "engine/core/storage/uri_check.h"
#include "engine/io/storage/object_store/object_store_ops.h"
#include "engine/io/storage/providers/cloud_builders.h"
#include "lib/net/aws/sigv4.h"
#include "lib/net/aws/xml_answer.h"

namespace vayl {
namespace {

using Query = std::vector<std::pair<std::string, std::string>>;
using FailureOr = std::variant<http::Response, S3Failure, Error>;

// The body of a request: nothing, bytes in memory (signed), or a file (unsigned payload).
struct Body {
  std::string_view bytes;
  const std::filesystem::path* file = nullptr;
  std::uint64_t file_size = 0;
};

// Writes a download into its local file through an 8192-byte buffer.
class FileSink final : public http::BodySink {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {}
  ~FileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool opened() const { return opened_; }
  Status open() override {
    opened_ = true;
    std::error_code ec;
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return Error::io(ec);
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) return Error::io(errno);
    std::setvbuf(file_, nullptr, _IOFBF, 8192);
    return ok_status();
  }
  Status write(std::string_view bytes) override {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return Error::io(errno);
    return ok_status();
  }
  Status finish() override {
    int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return Error::io(errno);
    return ok_status();
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool opened_ = false;
};

bool is_ip_host(std::string_view host) {
  if (host.starts_with('[')) return true;
  for (char c : host)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  return !host.empty();
}

class S3StorageClient final : public StorageClient {
 public:
  S3StorageClient(S3Settings settings, std::unique_ptr<http::Client> http)
      : settings_(std::move(settings)),
        http_(std::move(http)),
        credentials_(std::make_shared<aws::CredentialCache>(settings_.environment)) {
    region_ = settings_.region ? *settings_.region
                               : aws::resolve_region(settings_.environment).value_or("us-east-1");
    std::string endpoint = settings_.endpoint ? *settings_.endpoint
                                              : aws::s3_endpoint_override(settings_.environment).value_or(
                                                    fmt::format("https://s3.{}.amazonaws.com", region_));
    while (endpoint.ends_with('/')) endpoint.pop_back();
    size_t scheme_end = endpoint.find("://");
    scheme_ = scheme_end == std::string::npos ? "https" : endpoint.substr(0, scheme_end);
    std::string rest = scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    host_ = rest.substr(0, slash);
    base_path_ = slash == std::string::npos ? "" : rest.substr(slash);
    std::string bare_host = host_.substr(0, host_.rfind(':') == std::string::npos || host_.starts_with('[')
                                                ? host_.size()
                                                : host_.rfind(':'));
    path_style_ = settings_.path_style_access.value_or(false) || is_ip_host(bare_host) ||
                  bare_host == "localhost";
  }

  Result<std::vector<ObjectEntry>> list_objects(std::string_view prefix) const override {
    std::vector<ObjectEntry> out;
    std::optional<std::string> token;
    const std::string& bucket = settings_.bucket;
    for (;;) {
      Query q{{"list-type", "2"}};
      if (!prefix.empty()) q.emplace_back("prefix", std::string(prefix));
      if (token) q.emplace_back("continuation-token", *token);
      auto fail = [&](std::string_view text) {
        return core_storage(fmt::format("s3 list objects failed for bucket {}: {}", bucket, text));
      };
      FailureOr r = request("GET", bucket, "", q, {}, {}, nullptr, true);
      if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
      if (auto* f = std::get_if<S3Failure>(&r)) return fail(s3_failure_text(*f));
      auto page = aws::parse_xml_answer(std::get<http::Response>(r).body);
      if (!page || page->root != "ListBucketResult") return fail("response error");
      // One record per root child; objects are the Contents records.
      std::optional<size_t> record;
      ObjectEntry entry;
      bool has_key = false, is_content = false;
      auto flush = [&] {
        if (is_content && has_key) {
          entry.uri = format_bucket_uri("s3", bucket, entry.key);
          out.push_back(std::move(entry));
        }
        entry = ObjectEntry{};
        has_key = is_content = false;
      };
      for (const aws::XmlLeaf& leaf : page->leaves) {
        if (record != leaf.record) {
          flush();
          record = leaf.record;
        }
        if (!leaf.path.starts_with("Contents/")) continue;
        is_content = true;
        std::string_view field = std::string_view(leaf.path).substr(9);
        if (field == "Key") {
          entry.key = leaf.text;
          has_key = true;
        } else if (field == "Size") {
          char* end = nullptr;
          unsigned long long n = std::strtoull(leaf.text.c_str(), &end, 10);
          if (end != leaf.text.c_str() && *end == 0) entry.size = n;
        } else if (field == "LastModified") {
          entry.last_modified = s3_time_text(leaf.text);
        }
      }
      flush();
      auto truncated = page->find("IsTruncated");
      auto next = page->find("NextContinuationToken");
      if (truncated == "true" && next && !next->empty()) {
        token = std::move(*next);
        continue;
      }
      return out;
    }
  }

  Result<std::filesystem::path> download_to_file(std::string_view uri,
                                                 const std::filesystem::path& directory) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    std::filesystem::path local = local_download_path(directory, u.key);
    FileSink sink(local);
    FailureOr r = request("GET", u.bucket, u.key, {}, {}, {}, &sink, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<S3Failure>(&r)) {
      // Once the body has begun to arrive, a broken transfer is the file's I/O error; the
      // partial file stays where it is.
      if (sink.opened()) return Error::io(f->kind == S3Failure::Kind::Timeout ? ETIMEDOUT : ECONNRESET);
      return core_storage(fmt::format("s3 get object failed: {}", s3_failure_text(*f)));
    }
    return local;
  }

  Status upload_from_file(const std::filesystem::path& local_path, std::string_view uri) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    std::error_code ec;
    std::uint64_t size = std::filesystem::file_size(local_path, ec);
    if (ec) return core_storage("s3 upload body failed: IO error");
    Body body{{}, &local_path, size};
    FailureOr r = request("PUT", u.bucket, u.key, {}, {{"content-type", "application/octet-stream"}}, body,
                          nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) {
      // The file could not be opened when the request went out: a body failure while sending.
      if (e->is_io()) return core_storage("s3 put object failed: dispatch failure");
      return std::move(*e);
    }
    if (auto* f = std::get_if<S3Failure>(&r))
      return core_storage(fmt::format("s3 put object failed: {}", s3_failure_text(*f)));
    return ok_status();
  }

  Result<std::string> object_uri(std::string_view key) const override {
    while (key.starts_with('/')) key.remove_prefix(1);
    return format_bucket_uri("s3", settings_.bucket, key);
  }

  Status copy_object(std::string_view source_uri, std::string_view destination_uri) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri src, parse_bucket_uri("s3", source_uri));
    VAYL_ASSIGN_OR_RETURN(BucketUri dst, parse_bucket_uri("s3", destination_uri));
    std::string copy_source = src.bucket + "/" + http::uri_encode(src.key, true);
    FailureOr r = request("PUT", dst.bucket, dst.key, {}, {{"x-amz-copy-source", copy_source}}, {}, nullptr,
                          false);
    auto fail = [](std::string_view text) {
      return core_storage(fmt::format("s3 copy object failed: {}", text));
    };
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<S3Failure>(&r)) return fail(s3_failure_text(*f));
    // The service may answer 200 and still report a failed copy in the body.
    auto answer = aws::parse_xml_answer(std::get<http::Response>(r).body);
    if (answer && answer->root == "Error") return fail("service error");
    return ok_status();
  }

  Status delete_object(std::string_view uri) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    FailureOr r = request("DELETE", u.bucket, u.key, {}, {}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<S3Failure>(&r))
      return core_storage(fmt::format("s3 delete object failed: {}", s3_failure_text(*f)));
    return ok_status();
  }

  Result<bool> object_exists(std::string_view uri) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    if (u.key.empty()) return false;
    if (u.bucket == settings_.bucket) return object_exists_by_listing(*this, u.key);
    // Another bucket: the same listing test, on the bucket the uri names.
    S3Settings other = settings_;
    other.bucket = u.bucket;
    VAYL_ASSIGN_OR_RETURN(auto http, http::Client::create(other.http));
    S3StorageClient peer(std::move(other), std::move(http));
    peer.credentials_ = credentials_;
    return object_exists_by_listing(peer, u.key);
  }

  Result<std::optional<VersionedObject>> read_versioned(std::string_view uri) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    FailureOr r = request("GET", u.bucket, u.key, {}, {}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<S3Failure>(&r)) {
      if (is_s3_not_found(*f)) return std::optional<VersionedObject>();
      // The object was found, but its body could not be read whole.
      if (f->body_broken) return core_storage(fmt::format("s3 read object body failed: {}", s3_failure_text(*f)));
      return core_storage(fmt::format("s3 get object failed: {}", s3_failure_text(*f)));
    }
    auto& resp = std::get<http::Response>(r);
    const std::string* etag = resp.header("etag");
    return std::optional<VersionedObject>(VersionedObject{std::move(resp.body), etag ? *etag : ""});
  }

  Result<std::optional<std::string>> write_conditional(std::string_view uri,
                                                       const std::optional<std::string>& expected,
                                                       std::string_view content) const override {
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    http::Headers extra{{"content-type", "application/octet-stream"}};
    if (expected) extra.emplace_back("if-match", *expected);
    else extra.emplace_back("if-none-match", "*");
    FailureOr r = request("PUT", u.bucket, u.key, {}, extra, Body{content}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<S3Failure>(&r)) {
      if (is_s3_precondition_failed(*f)) return std::optional<std::string>();
      return core_storage(fmt::format("s3 put object failed: {}", s3_failure_text(*f)));
    }
    const std::string* etag = std::get<http::Response>(r).header("etag");
    return std::optional<std::string>(etag ? *etag : "");
  }

  Result<std::optional<std::string>> delete_conditional(
      std::string_view uri, const std::optional<std::string>& expected) const override {
    if (!expected) return std::optional<std::string>(std::string(kDeletedResult));
    VAYL_ASSIGN_OR_RETURN(BucketUri u, parse_bucket_uri("s3", uri));
    FailureOr r = request("DELETE", u.bucket, u.key, {}, {{"if-match", *expected}}, {}, nullptr, false);
    if (auto* e = std::get_if<Error>(&r)) return std::move(*e);
    if (auto* f = std::get_if<S3Failure>(&r)) {
      if (is_s3_precondition_failed(*f)) return std::optional<std::string>();
      return core_storage(fmt::format("s3 delete object failed: {}", s3_failure_text(*f)));
    }
    return std::optional<std::string>(std::string(kDeletedResult));
  }

 private:
  // One signed request. `bucket_level`: the request names the bucket alone (listing); otherwise an
  // empty key cannot be built.
  FailureOr request(std::string_view method, const std::string& bucket, const std::string& key,
                    const Query& query, const http::Headers& extra, Body body, http::BodySink* sink,
                    bool bucket_level) const {
    if ((!bucket_level && key.empty()) || bucket.empty()) return S3Failure{S3Failure::Kind::Construct};
    // Temporary credentials are renewed by the cache before they expire.
    Result<aws::Credentials> credentials = credentials_->get();
    if (!credentials.ok()) return S3Failure{S3Failure::Kind::Construct};
    bool path_style = path_style_ || (scheme_ == "https" && bucket.find('.') != std::string::npos);
    std::string host = path_style ? host_ : bucket + "." + host_;
    std::string path = base_path_ + (path_style ? "/" + http::uri_encode(bucket, false) : "") + "/" +
                       http::uri_encode(key, true);
    std::string query_text = aws::canonical_query(query);
    http::Request req;
    req.method = std::string(method);
    req.url = scheme_ + "://" + host + path + (query_text.empty() ? "" : "?" + query_text);
    std::string payload = body.file != nullptr ? std::string(aws::kUnsignedPayload) : aws::sha256_hex(body.bytes);
    aws::SigningInput in;
    in.method = req.method;
    in.canonical_uri = path;
    in.query = query;
    in.amz_date = aws::amz_date_now();
    in.headers = {{"host", host}, {"x-amz-content-sha256", payload}, {"x-amz-date", in.amz_date}};
    if (!credentials->session_token.empty()) in.headers.emplace_back("x-amz-security-token", credentials->session_token);
    for (const auto& h : extra) in.headers.push_back(h);
    if (method == "PUT") {
      std::uint64_t length = body.file != nullptr ? body.file_size : body.bytes.size();
      in.headers.emplace_back("content-length", std::to_string(length));
    }
    in.payload_hash = payload;
    in.region = region_;
    in.service = "s3";
    aws::Signature sig = aws::sign_v4(in, *credentials);
    req.headers = in.headers;
    req.headers.emplace_back("authorization", sig.authorization);
    if (body.file != nullptr) {
      req.body_file = *body.file;
      req.body_file_size = body.file_size;
    } else {
      req.body = std::string(body.bytes);
    }
    Result<http::Response> r = http_->send(req, sink);
    if (!r.ok()) {
      Error e = r.take_error();
      if (const auto* f = e.as<http::HttpFailure>()) {
        const bool broken = f->answer_status() >= 200 && f->answer_status() < 300;
        switch (f->kind()) {
          case http::FailureKind::Construct: return S3Failure{S3Failure::Kind::Construct};
          case http::FailureKind::Timeout: return S3Failure{S3Failure::Kind::Timeout, 0, "", broken};
          case http::FailureKind::Dispatch: return S3Failure{S3Failure::Kind::Dispatch};
          case http::FailureKind::Response: return S3Failure{S3Failure::Kind::Response, 0, "", broken};
        }
      }
      return e;
    }
    http::Response resp = std::move(r).value();
    if (resp.status >= 200 && resp.status < 300) return resp;
    S3Failure f{S3Failure::Kind::Service, resp.status, ""};
    if (auto answer = aws::parse_xml_answer(resp.body)) f.code = answer->find("Code").value_or("");
    return f;
  }

  S3Settings settings_;
  std::unique_ptr<http::Client> http_;  // one handle, used by one thread at a time
  std::string region_, scheme_, host_, base_path_;
  bool path_style_ = false;
  // Shared with the short-lived peer of object_exists; internally locked.
  std::shared_ptr<aws::CredentialCache> credentials_;
};

}  // namespace

std::string_view s3_failure_text(const S3Failure& failure) {
  switch (failure.kind) {
    case S3Failure::Kind::Construct: return "failed to construct request";
    case S3Failure::Kind::Timeout: return "request has timed out";
    case S3Failure::Kind::Dispatch: return "dispatch failure";
    case S3Failure::Kind::Response: return "response error";
    case S3Failure::Kind::Service: return "service error";
  }
  return "service error";
}

bool is_s3_not_found(const S3Failure& f) {
  return f.kind == S3Failure::Kind::Service && (f.code == "NoSuchKey" || f.code == "NotFound" || f.status == 404);
}

bool is_s3_precondition_failed(const S3Failure& f) {
  return f.kind == S3Failure::Kind::Service &&
         (f.code == "PreconditionFailed" || f.code == "ConditionalRequestConflict" || f.status == 412 ||
          f.status == 409);
}

std::optional<std::string> s3_time_text(std::string_view t) {
  // "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  std::string out(t.substr(0, 19));
  std::string_view rest = t.substr(19);
  std::string micros;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
      if (micros.size() < 6) micros.push_back(rest.front());
      rest.remove_prefix(1);
    }
    micros.resize(6, '0');
  }
  if (rest != "Z") return std::nullopt;
  while (!micros.empty() && micros.back() == '0') micros.pop_back();
  if (!micros.empty()) out += "." + micros;
  out += "Z";
  return out;
}

Result<std::unique_ptr<StorageClient>> make_s3_client(S3Settings settings) {
  if (!settings.http.extra_ca_file) {
    if (auto bundle = settings.environment.var("AWS_CA_BUNDLE")) settings.http.extra_ca_file = *bundle;
  }
  if (settings.endpoint) settings.http.allow_plain_http = true;
  else if (auto e = aws::s3_endpoint_override(settings.environment)) settings.http.allow_plain_http = true;
  auto http = http::Client::create(settings.http);
  if (!http.ok()) return core_storage("failed to build aws runtime: could not create an HTTP handle");
  return std::unique_ptr<StorageClient>(new S3StorageClient(std::move(settings), std::move(http).value()));
}

Result<std::unique_ptr<StorageClient>> build_s3_client(const std::string& bucket,
                                                       const std::optional<std::string>& region,
                                                       const std::optional<std::string>& endpoint,
                                                       std::optional<bool> path_style_access) {
  S3Settings settings;
  settings.bucket = bucket;
  settings.region = region;
  settings.endpoint = endpoint;
  settings.path_style_access = path_style_access;
  return make_s3_client(std::move(settings));
}

}  // namespace vayl
