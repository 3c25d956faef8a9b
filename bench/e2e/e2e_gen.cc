// Input generator of the end-to-end benchmark: one CSV file and one NDJSON file of the same
// rows, of a requested size, from a fixed seed (the same size gives the same bytes).
//
//   e2e_gen --out DIR [--size BYTES] [--threads N] [--formats csv,ndjson] [--parts N]
//
// Writes DIR/orders.csv and DIR/orders.ndjson (those of --formats, default both) and prints one
// JSON line with the row count and the file sizes. The CSV reaches at least --size bytes
// (default 2 GiB; suffixes K, M, G). With --parts N (CSV only) the rows go instead to N files
// DIR/orders_parts/part-000.csv ..., each with the header and about --size / N bytes, the ids
// running on from one file to the next.
//
// Twelve columns: id (the primary key), customer_id, amount (decimal), ratio (float), order_date,
// created_at, active (boolean), status and country (short texts), email, comment (long text) and
// quantity (required). About 5% of the CSV fields are quoted, some holding the separator, a
// doubled quote or a line break; about 1% of the rows carry a bad value: an unparseable number or
// date, a missing required value or a repeated key. The NDJSON rows hold the same values, numbers
// as JSON numbers and unparseable ones as strings, missing values as null.
//
// Rows are made in blocks, each from its own seed, on several threads, and written in block order.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSeed = 0x5eed2026u;
constexpr uint64_t kBlockRows = 32768;

// splitmix64: small, fast and good enough for test data.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  // True with probability per_million / 1,000,000.
  bool chance(uint64_t per_million) { return below(1000000) < per_million; }
};

constexpr std::string_view kStatus[] = {"NEW", "PAID", "SHIPPED", "DELIVERED", "RETURNED", "CANCELLED"};
constexpr std::string_view kCountry[] = {"DE", "FR", "US", "GB", "NL", "SE", "JP", "BR", "IN", "ES", "IT", "PL"};
constexpr std::string_view kWords[] = {
    "order",   "parcel",  "late",    "customer", "asked",  "for",     "a",        "refund",  "the",
    "box",     "was",     "damaged", "delivery", "window", "morning", "evening",  "call",    "before",
    "leave",   "at",      "door",    "fragile",  "glass",  "gift",    "wrapping", "invoice", "attached",
    "express", "standard", "pickup", "point",    "closed", "weekend", "reschedule", "note",  "from",
    "support", "ticket",  "resolved", "pending", "warehouse", "stock", "backorder", "partial", "shipment"};
constexpr std::string_view kNames[] = {"anna", "ben", "chloe", "david", "emma", "felix", "greta", "hugo",
                                       "ida",  "jon", "karla", "liam",  "mia",  "noah",  "olga",  "paul"};
constexpr std::string_view kDomains[] = {"example.com", "mail.example.org", "shop.example.net", "corp.example"};

// One row's values as texts; `null` marks a missing value.
struct Field {
  std::string text;
  bool null = false;
  bool number = false;  // written bare in NDJSON
  bool boolean = false;
};

void put_uint(std::string& s, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

void put_padded(std::string& s, uint64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  for (int k = static_cast<int>(r.ptr - buf); k < width; ++k) s.push_back('0');
  s.append(buf, r.ptr);
}

class BlockMaker {
 public:
  explicit BlockMaker(uint64_t block) : rng_{kSeed ^ (block * 0x2545f4914f6cdd1dull)}, first_row_(block * kBlockRows) {}

  void make(std::string& csv, std::string& ndjson) {
    csv.clear();
    ndjson.clear();
    for (uint64_t k = 0; k < kBlockRows; ++k) row(first_row_ + k, csv, ndjson);
  }

 private:
  void row(uint64_t index, std::string& csv, std::string& ndjson) {
    Field f[12];
    // id: the row number from 1; a few repeat a recent key, a few are missing.
    if (index > 200 && rng_.chance(300)) {
      put_uint(f[0].text, index - rng_.below(150));  // the key of one of the 150 rows before
    } else if (rng_.chance(1000)) {
      f[0].null = true;
    } else {
      put_uint(f[0].text, index + 1);
    }
    f[0].number = true;
    // customer_id, sometimes unparseable.
    if (rng_.chance(2000)) {
      f[1].text = "C";
      put_uint(f[1].text, rng_.below(1000000));
    } else {
      put_uint(f[1].text, 1 + rng_.below(5000000));
      f[1].number = true;
    }
    // amount: two decimals; sometimes "n/a".
    if (rng_.chance(2000)) {
      f[2].text = "n/a";
    } else {
      put_uint(f[2].text, rng_.below(100000));
      f[2].text.push_back('.');
      put_padded(f[2].text, rng_.below(100), 2);
      f[2].number = true;
    }
    // ratio: a float, some in exponent form.
    put_uint(f[3].text, rng_.below(10));
    f[3].text.push_back('.');
    put_padded(f[3].text, rng_.below(1000000), 6);
    if (rng_.chance(100000)) {
      f[3].text += "e-";
      put_uint(f[3].text, 1 + rng_.below(9));
    }
    f[3].number = true;
    // order_date; sometimes a month that does not exist.
    const uint64_t year = 2015 + rng_.below(11), day = 1 + rng_.below(28);
    const uint64_t month = rng_.chance(2000) ? 13 : 1 + rng_.below(12);
    put_uint(f[4].text, year);
    f[4].text.push_back('-');
    put_padded(f[4].text, month, 2);
    f[4].text.push_back('-');
    put_padded(f[4].text, day, 2);
    // created_at; sometimes not a time at all.
    if (rng_.chance(1000)) {
      f[5].text = "yesterday";
    } else {
      put_uint(f[5].text, year);
      f[5].text.push_back('-');
      put_padded(f[5].text, 1 + rng_.below(12), 2);
      f[5].text.push_back('-');
      put_padded(f[5].text, day, 2);
      f[5].text.push_back(rng_.chance(500000) ? 'T' : ' ');
      put_padded(f[5].text, rng_.below(24), 2);
      f[5].text.push_back(':');
      put_padded(f[5].text, rng_.below(60), 2);
      f[5].text.push_back(':');
      put_padded(f[5].text, rng_.below(60), 2);
    }
    f[6].text = rng_.below(2) ? "true" : "false";
    f[6].boolean = true;
    f[7].text = kStatus[rng_.below(std::size(kStatus))];
    f[8].text = kCountry[rng_.below(std::size(kCountry))];
    // email
    f[9].text = kNames[rng_.below(std::size(kNames))];
    f[9].text.push_back('.');
    f[9].text += kNames[rng_.below(std::size(kNames))];
    put_uint(f[9].text, rng_.below(100000));
    f[9].text.push_back('@');
    f[9].text += kDomains[rng_.below(std::size(kDomains))];
    // comment: 5 to 40 words; some hold commas, doubled quotes or a line break.
    const uint64_t words = 5 + rng_.below(36);
    const bool commas = rng_.chance(400000);
    for (uint64_t w = 0; w < words; ++w) {
      if (w > 0) {
        if (commas && rng_.chance(150000)) f[10].text.push_back(',');
        f[10].text.push_back(' ');
      }
      f[10].text += kWords[rng_.below(std::size(kWords))];
    }
    if (commas && rng_.chance(30000)) f[10].text += "\nsecond line, after a break";
    if (commas && rng_.chance(30000)) f[10].text += " said \"urgent\"";
    if (rng_.chance(20000)) f[10].null = true;
    // quantity: required; sometimes missing.
    if (rng_.chance(2000)) {
      f[11].null = true;
    } else {
      put_uint(f[11].text, 1 + rng_.below(50));
    }
    f[11].number = true;

    // CSV: quoted when needed, and some fields quoted although they need not be.
    for (int c = 0; c < 12; ++c) {
      if (c > 0) csv.push_back(',');
      if (f[c].null) continue;
      const std::string& t = f[c].text;
      bool quote = t.find_first_of(",\"\n") != std::string::npos;
      if (!quote && (c == 7 || c == 9)) quote = rng_.chance(100000);
      if (!quote) {
        csv += t;
        continue;
      }
      csv.push_back('"');
      for (char ch : t) {
        if (ch == '"') csv.push_back('"');
        csv.push_back(ch);
      }
      csv.push_back('"');
    }
    csv.push_back('\n');

    static constexpr std::string_view kKeys[] = {"id",     "customer_id", "amount", "ratio",   "order_date", "created_at",
                                                 "active", "status",      "country", "email", "comment",    "quantity"};
    ndjson.push_back('{');
    for (int c = 0; c < 12; ++c) {
      if (c > 0) ndjson.push_back(',');
      ndjson.push_back('"');
      ndjson += kKeys[c];
      ndjson += "\":";
      if (f[c].null) {
        ndjson += "null";
      } else if (f[c].number || f[c].boolean) {
        ndjson += f[c].text;
      } else {
        ndjson.push_back('"');
        for (char ch : f[c].text) {
          if (ch == '"' || ch == '\\') {
            ndjson.push_back('\\');
            ndjson.push_back(ch);
          } else if (ch == '\n') {
            ndjson += "\\n";
          } else {
            ndjson.push_back(ch);
          }
        }
        ndjson.push_back('"');
      }
    }
    ndjson += "}\n";
  }

  Rng rng_;
  uint64_t first_row_;
};

uint64_t parse_size(const char* text) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  switch (end != nullptr ? *end : '\0') {
    case 'k': case 'K': v *= 1024.0; break;
    case 'm': case 'M': v *= 1024.0 * 1024.0; break;
    case 'g': case 'G': v *= 1024.0 * 1024.0 * 1024.0; break;
    default: break;
  }
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

bool write_all(FILE* f, const std::string& s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); }

}  // namespace

// Where the CSV rows go: one file, or --parts files of about equal size one after another.
class CsvOut {
 public:
  CsvOut(std::string dir, uint64_t size, unsigned parts) : dir_(std::move(dir)), parts_(parts), part_size_(size / parts) {}
  ~CsvOut() {
    if (f_ != nullptr) std::fclose(f_);
  }

  bool open() {
    std::error_code ec;
    if (parts_ > 1) std::filesystem::create_directories(dir_ + "/orders_parts", ec);
    return !ec && next();
  }
  // Writes one block of rows; the next part is begun first when this one is full.
  bool write(const std::string& block) {
    if (parts_ > 1 && in_part_ >= part_size_ && part_ + 1 < parts_ && !next()) return false;
    in_part_ += block.size();
    bytes_ += block.size();
    return write_all(f_, block);
  }
  bool close() {
    bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
  }
  uint64_t bytes() const { return bytes_; }
  // Whether the rows written fill the file (or the last part).
  bool full(uint64_t size) const { return parts_ == 1 ? bytes_ >= size : part_ + 1 == parts_ && in_part_ >= part_size_; }

 private:
  bool next() {
    if (f_ != nullptr && std::fclose(f_) != 0) return false;
    std::string path = dir_ + "/orders.csv";
    if (parts_ > 1) {
      char name[40];
      std::snprintf(name, sizeof name, "/orders_parts/part-%03u.csv", opened_);
      path = dir_ + name;
    }
    part_ = opened_++;
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) return false;
    in_part_ = kHeader.size();
    bytes_ += kHeader.size();
    return write_all(f_, std::string(kHeader));
  }

  static constexpr std::string_view kHeader =
      "id,customer_id,amount,ratio,order_date,created_at,active,status,country,email,comment,quantity\n";
  std::string dir_;
  unsigned parts_;
  uint64_t part_size_;
  unsigned part_ = 0, opened_ = 0;
  uint64_t in_part_ = 0, bytes_ = 0;
  FILE* f_ = nullptr;
};

int main(int argc, char** argv) {
  std::string out;
  uint64_t size = 2ull << 30;
  unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  unsigned parts = 1;
  bool want_csv = true, want_ndjson = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--out") out = argv[i + 1];
    else if (a == "--size") size = parse_size(argv[i + 1]);
    else if (a == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (a == "--parts") parts = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (a == "--formats") {
      std::string_view f = argv[i + 1];
      want_csv = f.find("csv") != std::string_view::npos;
      want_ndjson = f.find("ndjson") != std::string_view::npos;
    } else {
      std::fprintf(stderr, "e2e_gen: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (parts > 1) want_csv = true, want_ndjson = false;
  if (out.empty() || size == 0 || !(want_csv || want_ndjson)) {
    std::fprintf(stderr, "usage: e2e_gen --out DIR [--size BYTES[K|M|G]] [--threads N] [--formats csv,ndjson] [--parts N]\n");
    return 2;
  }
  // The CSV's size decides the row count, also when only the NDJSON file is written.
  CsvOut csv(out, size, parts);
  FILE* ndjson = nullptr;
  bool ok = !want_csv || csv.open();
  if (ok && want_ndjson) ok = (ndjson = std::fopen((out + "/orders.ndjson").c_str(), "wb")) != nullptr;
  if (!ok) {
    std::fprintf(stderr, "e2e_gen: cannot create files in %s\n", out.c_str());
    return 1;
  }
  uint64_t csv_bytes = 0, ndjson_bytes = 0, rows = 0, block = 0;
  std::vector<std::string> csv_parts(threads), ndjson_parts(threads);
  auto full = [&] { return want_csv ? csv.full(size) : csv_bytes >= size; };
  while (ok && !full()) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] { BlockMaker(block + t).make(csv_parts[t], ndjson_parts[t]); });
    }
    for (std::thread& th : pool) th.join();
    for (unsigned t = 0; t < threads && ok && !full(); ++t) {
      if (want_csv) ok = csv.write(csv_parts[t]);
      if (ok && want_ndjson) ok = write_all(ndjson, ndjson_parts[t]);
      csv_bytes = want_csv ? csv.bytes() : csv_bytes + csv_parts[t].size();
      ndjson_bytes += ndjson_parts[t].size();
      rows += kBlockRows;
    }
    block += threads;
  }
  if (want_csv) ok = csv.close() && ok;
  if (want_ndjson) ok = (std::fclose(ndjson) == 0) && ok;
  if (!ok) {
    std::fprintf(stderr, "e2e_gen: write failed in %s\n", out.c_str());
    return 1;
  }
  std::printf("{\"rows\": %llu, \"csv_bytes\": %llu, \"ndjson_bytes\": %llu}\n", static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(want_csv ? csv_bytes : 0),
              static_cast<unsigned long long>(want_ndjson ? ndjson_bytes : 0));
  return 0;
}
