// Seed data: the same names, ids and dates on every run so tests can name them.
#include "seed.hpp"

#include <array>
#include <cstdio>

namespace fakes {
namespace {

using nlohmann::json;

// Builds the registrar's domain and certificate records, and CRM record ids, by pure arithmetic on
// an index. Small tables are read modulo their size, with no clock or random source, so record i
// is the same whatever the requested count and a larger seed only extends a smaller one. Both
// lists take their names from fqdn, so certificate i is for the name of domain i, while uuid's
// kind argument keeps their ids apart. crmId stands alone and depends only on its prefix and
// counter.
struct Name {
  const char* ascii;
  const char* unicode;
};

// Index 3 and 7 are internationalised names so small seeds still carry one.
constexpr std::array<Name, 12> kNames = {{
    {"quillmere", "quillmere"},
    {"atelier-lumiere", "atelier-lumiere"},
    {"boulangerie-martin", "boulangerie-martin"},
    {"xn--caf-dma", "café"},
    {"editions-du-port", "editions-du-port"},
    {"mairie-saint-ours", "mairie-saint-ours"},
    {"cabinet-durand", "cabinet-durand"},
    {"xn--bcher-kva", "bücher"},
    {"velo-club-annecy", "velo-club-annecy"},
    {"grand-hotel-du-lac", "grand-hotel-du-lac"},
    {"transports-roux", "transports-roux"},
    {"fromagerie-alpine", "fromagerie-alpine"},
}};
constexpr std::array<const char*, 6> kTlds = {"fr", "com", "net", "org", "eu", "io"};

// Both arguments are always passed; a format with a single %ld ignores the second. They are long,
// so formats must use %ld, and the text is cut at 95 characters.
std::string format(const char* fmt, long a, long b = 0) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Registrar ids look like the version-1 UUIDs the registrar hands out.
std::string uuid(long seed, long kind) {
  char buf[64];
  // The multiplier is odd, so different seeds give different first groups within 32 bits. The kind
  // moves the second group: uuid(0, 0) is 42927d64-18c8-11e9-0000-00163ec4cb00 and uuid(1, 1) is
  // 4330b4dd-18c9-11e9-0001-00163ec4cb00.
  std::snprintf(buf, sizeof buf, "%08lx-%04lx-11e9-%04lx-00163ec4cb00",
                (0x42927d64UL + static_cast<unsigned long>(seed) * 0x9e3779UL) & 0xffffffffUL,
                static_cast<unsigned long>(0x18c8 + kind), static_cast<unsigned long>(seed));
  return buf;
}

// Dates in the offsets and fraction styles the registrar is seen to use.
std::string date(int i, int year, int month, int day) {
  // i picks both the time of day and the suffix, so callers pass i + 1, i + 2 and so on to vary
  // the style within one record. date(1, 2024, 1, 2) gives 2024-01-02T07:13:17+02:00. i must not
  // be negative.
  static constexpr std::array<const char*, 5> kSuffix = {"Z", "+02:00", ".123456Z", ".500+01:00",
                                                         ".000Z"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s", year, month, day, (i * 7) % 24,
                (i * 13) % 60, (i * 17) % 60, kSuffix[i % kSuffix.size()]);
  return buf;
}

std::string fqdn(int i, bool unicode) {
  const Name& n = kNames[i % kNames.size()];
  std::string label = unicode ? n.unicode : n.ascii;
  // round counts complete passes through kNames. From the second pass on, the label gets a number,
  // which keeps names unique: index 0 is quillmere.fr and index 12 is quillmere-2.com.
  int round = i / static_cast<int>(kNames.size());
  if (round > 0) label.append("-").append(std::to_string(round + 1));
  // Adding round shifts the endings on each pass. As 12 names are a multiple of 6 endings, a label
  // would otherwise get the same ending every time.
  return label + "." + kTlds[(i + round) % kTlds.size()];
}

// Repeats the index formula of fqdn; the two must change together or the "tld" field stops
// matching the end of the name.
std::string tld(int i) {
  int round = i / static_cast<int>(kNames.size());
  return kTlds[(i + round) % kTlds.size()];
}

json domainTags(int i) {
  switch (i % 4) {
    case 0:
      // An explicit empty array, because a default-built json value would be null instead of [].
      return json::array();
    case 1:
      return json::array({"prod"});
    case 2:
      // The angle brackets and ampersand give code that builds XML or HTML something to escape.
      return json::array({"client:<Martin & Fils>", "facturation"});
    default:
      return json::array({"R&D", "legacy", "dns-externe"});
  }
}

}  // namespace

std::vector<json> seedDomains(int n) {
  std::vector<json> out;
  // A negative n cast to size_t would ask for an enormous reservation. With n at zero or below,
  // the loop does not run and the list is empty.
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    std::string name = fqdn(i, false);
    // Creation years run from 2015 to 2022. Days stay within 1 to 28 throughout, so each date
    // exists in every month, February included.
    int year = 2015 + i % 8;
    // Indexes 0 and 5 have no status, 3 and 8 have two, and the others up to 9 have one.
    json status = i % 5 == 0   ? json::array()
                  : i % 5 == 3 ? json::array({"clientTransferProhibited", "clientUpdateProhibited"})
                               : json::array({"clientTransferProhibited"});
    // The json library reads a brace list as an object only when each element is a pair starting
    // with a string. That is why "nameserver" has double braces: with single ones it would become
    // an array of two strings.
    out.push_back(json{
        {"status", status},
        {"dates",
         {{"created_at", date(i, year, 1 + i % 12, 1 + i % 28)},
          {"registry_created_at", date(i + 1, year, 1 + i % 12, 1 + i % 28)},
          {"registry_ends_at", date(i + 2, 2026 + i % 3, 1 + i % 12, 1 + i % 28)},
          {"updated_at", date(i + 3, 2024, 1 + (i * 5) % 12, 1 + (i * 3) % 28)}}},
        {"tags", domainTags(i)},
        {"fqdn", name},
        {"id", uuid(i, 0)},
        {"autorenew", i % 3 != 1},
        {"tld", tld(i)},
        {"owner", i % 2 == 0 ? "quillmere_admin" : "alice_doe"},
        {"orga_owner", i % 2 == 0 ? "quillmere_admin" : "alice_doe"},
        {"domain_owner", i % 2 == 0 ? "Quillmere & Associés" : "Alice Doe"},
        {"nameserver", {{"current", i % 4 == 3 ? "other" : "livedns"}}},
        {"href", "https://api.gandi.net/v5/domain/domains/" + name},
        {"fqdn_unicode", fqdn(i, true)},
    });
  }
  return out;
}

std::vector<json> seedCertificates(int n) {
  struct Package {
    const char* name;
    const char* label;
    const char* type;
    const char* typeLabel;
    int maxDomains;
    bool wildcard;
  };
  static constexpr std::array<Package, 4> kPackages = {{
      {"cert_std_1_0_0", "Standard single address", "std", "Standard", 1, false},
      {"cert_std_w_0_0", "Standard wildcard", "std", "Standard", 1, true},
      {"cert_pro_3_10_0_digicert", "Pro multi-domain", "pro", "Pro", 3, false},
      {"cert_bus_w_0_0_digicert", "Business wildcard", "bus", "Business", 1, true},
  }};
  // The fourth city goes with the i % 4 == 3 tests below that choose country CH, state GE and zip
  // 1201, so the order of this table matters.
  static constexpr std::array<const char*, 4> kCities = {"Annecy", "Lyon", "Paris", "Genève"};
  static constexpr std::array<const char*, 4> kGiven = {"Alice", "Benoît", "Chloé", "David"};
  static constexpr std::array<const char*, 4> kFamily = {"Doe", "Martin", "Lefèvre", "O'Neil"};

  std::vector<json> out;
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    const Package& p = kPackages[i % kPackages.size()];
    std::string base = fqdn(i, false);
    std::string baseUnicode = fqdn(i, true);
    // The odd indexes get the wildcard packages: index 3 becomes *.xn--caf-dma.org, and *.café.org
    // in its Unicode form.
    std::string cn = p.wildcard ? "*." + base : base;
    std::string cnUnicode = p.wildcard ? "*." + baseUnicode : baseUnicode;
    json alt = json::array({cn});
    json altUnicode = json::array({cnUnicode});
    // A wildcard already covers the www host, so only plain certificates list it as a second name.
    if (!p.wildcard) {
      alt.push_back("www." + base);
      altUnicode.push_back("www." + baseUnicode);
    }
    // One certificate waits for validation: it has no validity dates yet.
    bool pending = i == 2;
    int year = 2023 + i % 3;
    json dates = {{"created_at", date(i, year, 1 + i % 12, 1 + i % 28)},
                  {"updated_at", date(i + 4, year, 1 + i % 12, 2 + i % 27)}};
    // The three keys are left out, not set to null, so readers of this record must cope with their
    // absence. It takes a seed of at least 3 certificates to include it.
    if (!pending) {
      dates["started_at"] = date(i + 1, year, 1 + i % 12, 1 + i % 28);
      dates["ends_at"] = date(i + 2, year + 1, 1 + i % 12, 1 + i % 28);
      dates["subscription_ends_at"] = date(i + 3, year + 1, 1 + i % 12, 1 + i % 28);
    }
    // The status follows from the index alone, not from the dates: 2 is pending, 5 and 12 are
    // expired. Changing ends_at does not change it.
    out.push_back(json{
        {"id", uuid(i, 1)},
        {"cn", cn},
        {"cn_unicode", cnUnicode},
        {"altnames", alt},
        {"altnames_unicode", altUnicode},
        {"contact",
         {{"city", kCities[i % kCities.size()]},
          {"country", i % 4 == 3 ? "CH" : "FR"},
          {"email", format("admin%ld@quillmere.example", i)},
          {"family", kFamily[i % kFamily.size()]},
          {"given", kGiven[i % kGiven.size()]},
          {"orgname", i % 2 == 0 ? "Quillmere & Associés" : "<Atelier> Lumière"},
          {"state", i % 4 == 3 ? "GE" : ""},
          {"streetaddr", format("%ld rue des Alpes", 1 + i)},
          {"zip", i % 4 == 3 ? "1201" : format("7400%ld", i % 10)}}},
        {"dates", dates},
        {"package",
         {{"href", std::string("https://api.gandi.net/v5/certificate/packages/") + p.name},
          {"max_domains", p.maxDomains},
          {"name", p.name},
          {"name_label", p.label},
          {"type", p.type},
          {"type_label", p.typeLabel},
          {"wildcard", p.wildcard}}},
        {"software", 2},
        {"status", pending      ? "pending"
                   : i % 7 == 5 ? "expired"
                                : "valid"},
    });
  }
  return out;
}

std::string crmId(const std::string& prefix, long counter) {
  // A longer prefix is cut to three characters and a shorter one is filled up with zeros.
  std::string id = prefix.substr(0, 3);
  while (id.size() < 3) id += '0';
  // Makes 15 characters in all: 3 of prefix, 3 fixed and 9 digits. That holds for counters from 0
  // to 999999999.
  id += format("5E0%09ld", counter);
  // The case-safe suffix: one letter per block of five, telling which of them are upper case.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  std::string suffix;
  for (int block = 0; block < 3; ++block) {
    // Bit j is set when character j of the block is upper case, so bits is at most 31 and stays
    // within the 32 letters of kAlphabet. crmId("001", 1) starts from 0015E0000000001: in block
    // 0015E only the fifth character counts, giving 16 and the letter Q; the other blocks give A,
    // so the id is 0015E0000000001QAA.
    int bits = 0;
    for (int j = 0; j < 5; ++j) {
      char c = id[block * 5 + j];
      if (c >= 'A' && c <= 'Z') bits |= 1 << j;
    }
    suffix += kAlphabet[bits];
  }
  return id + suffix;
}

}  // namespace fakes
