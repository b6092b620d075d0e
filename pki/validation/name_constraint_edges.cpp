#include "pki/validation/name_constraint_edges.h"

#include <openssl/x509v3.h>

#include <cctype>
#include <vector>

#include "pki/crypto/owned.h"

namespace pki {

namespace {

// A DNS name as the host check compares it: lower case, split into labels,
// without one trailing dot.
struct DnsName {
  std::string text;  // as written, for the log
  std::vector<std::string> labels;
  bool trailingDot = false;
  // A "*" in the left-most label (and nowhere else): the name stands for
  // every name with one label matching that label's pattern in its place.
  bool wildcard = false;
  bool commonName = false;
};

// A DNS subtree of a nameConstraints extension: the name and every name
// that ends in "." and the name, or with a leading dot only the latter.
struct DnsSubtree {
  std::string text;
  std::vector<std::string> labels;
  bool subdomainsOnly = false;
  bool everything = false;  // an empty base
  bool trailingDot = false;
};

std::vector<std::string> SplitLabels(const std::string& text) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return labels;
    start = dot + 1;
  }
}

std::string Lower(const unsigned char* data, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) out += static_cast<char>(std::tolower(data[i]));
  return out;
}

DnsName ReadName(const std::string& written, bool commonName) {
  DnsName name;
  name.text = written;
  name.commonName = commonName;
  std::string text = Lower(reinterpret_cast<const unsigned char*>(written.data()), static_cast<int>(written.size()));
  if (!text.empty() && text.back() == '.') {
    name.trailingDot = true;
    text.pop_back();
  }
  name.labels = SplitLabels(text);
  const size_t star = text.find('*');
  name.wildcard = star != std::string::npos && star < name.labels.front().size() &&
                  text.find('*', star + 1) == std::string::npos && name.labels.size() >= 2;
  return name;
}

DnsSubtree ReadSubtree(const ASN1_IA5STRING* base) {
  ICryptoApi* api = Crypto();
  DnsSubtree subtree;
  const unsigned char* data = api->ASN1_STRING_get0_data(base);
  const int length = data != nullptr ? api->ASN1_STRING_length(base) : 0;
  subtree.text.assign(reinterpret_cast<const char*>(data), length > 0 ? static_cast<size_t>(length) : 0);
  std::string text = Lower(data, length);
  if (!text.empty() && text.back() == '.') {
    subtree.trailingDot = true;
    text.pop_back();
  }
  if (!text.empty() && text.front() == '.') {
    subtree.subdomainsOnly = true;
    text.erase(0, 1);
  }
  subtree.everything = text.empty();
  if (!subtree.everything) subtree.labels = SplitLabels(text);
  return subtree;
}

// Whether `labels` end with the subtree's labels.
bool EndsWith(const std::vector<std::string>& labels, size_t from, const DnsSubtree& subtree) {
  const size_t count = labels.size() - from;
  if (subtree.labels.size() > count) return false;
  const size_t offset = labels.size() - subtree.labels.size();
  for (size_t i = 0; i < subtree.labels.size(); ++i) {
    if (labels[offset + i] != subtree.labels[i]) return false;
  }
  return true;
}

// Whether the left-most label `pattern` (one "*" with an optional fixed
// start and end) matches `label`, as a host check's wildcard does: the "*"
// covers letters, digits and hyphens of one label.
bool LabelMatches(const std::string& pattern, const std::string& label) {
  const size_t star = pattern.find('*');
  const std::string prefix = pattern.substr(0, star);
  const std::string suffix = pattern.substr(star + 1);
  if (label.empty() || label.size() < prefix.size() + suffix.size()) return false;
  if (label.compare(0, prefix.size(), prefix) != 0) return false;
  if (label.compare(label.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < label.size() - suffix.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    if (std::isalnum(c) == 0 && c != '-') return false;
  }
  return true;
}

// Whether some host the name stands for lies in the subtree.
bool SomeNameIn(const DnsName& name, const DnsSubtree& subtree) {
  if (subtree.everything) return true;
  const size_t count = subtree.labels.size();
  if (!name.wildcard) {
    if (!EndsWith(name.labels, 0, subtree)) return false;
    return name.labels.size() > count || !subtree.subdomainsOnly;
  }
  // The labels right of the wildcard hold the subtree: every host does.
  if (EndsWith(name.labels, 1, subtree)) return true;
  // The subtree's name has the wildcard's label count: the host that names
  // it exactly, when the wildcard's label matches its first label.
  if (subtree.subdomainsOnly || count != name.labels.size()) return false;
  for (size_t i = 1; i < count; ++i) {
    if (name.labels[i] != subtree.labels[i]) return false;
  }
  return LabelMatches(name.labels.front(), subtree.labels.front());
}

// Whether every host the name stands for lies in the subtree.
bool EveryNameIn(const DnsName& name, const DnsSubtree& subtree) {
  if (!name.wildcard) return SomeNameIn(name, subtree);
  return subtree.everything || EndsWith(name.labels, 1, subtree);
}

// A common name the host check could compare as a host name: letters,
// digits, hyphens, underscores, a "*", dots between labels and at most one
// at the end, two labels or more.
bool LooksLikeHostName(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '-' && c != '_' && c != '*' && c != '.') return false;
  }
  const std::string body = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
  const std::vector<std::string> labels = SplitLabels(body);
  if (labels.size() < 2) return false;
  for (const std::string& label : labels) {
    if (label.empty()) return false;
  }
  return true;
}

std::string StringText(const ASN1_STRING* value) {
  ICryptoApi* api = Crypto();
  const unsigned char* data = api->ASN1_STRING_get0_data(value);
  const int length = data != nullptr ? api->ASN1_STRING_length(value) : 0;
  return length > 0 ? std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)) : std::string();
}

// The DNS names of a certificate the host check compares: its DNS
// alternative names; the end entity's host-like common names when it has
// none.
std::vector<DnsName> NamesOf(X509* x509, bool endEntity) {
  ICryptoApi* api = Crypto();
  std::vector<DnsName> names;
  GENERAL_NAMESPtr alt(static_cast<GENERAL_NAMES*>(api->X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr)));
  const int count = alt != nullptr ? api->stack_GENERAL_NAME_num(alt.get()) : 0;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* entry = api->stack_GENERAL_NAME_value(alt.get(), i);
    if (entry != nullptr && entry->type == GEN_DNS) names.push_back(ReadName(StringText(entry->d.dNSName), false));
  }
  if (!names.empty() || !endEntity) return names;
  const X509_NAME* subject = api->X509_get_subject_name(x509);
  for (int index = -1; subject != nullptr;) {
    index = api->X509_NAME_get_index_by_NID(subject, NID_commonName, index);
    if (index < 0) break;
    const ASN1_STRING* value = api->X509_NAME_ENTRY_get_data(api->X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = value != nullptr ? api->ASN1_STRING_to_UTF8(&utf8, value) : -1;
    const CryptoBuffer<unsigned char> owned(utf8);
    if (length <= 0) continue;
    const std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    if (LooksLikeHostName(text)) names.push_back(ReadName(text, true));
  }
  return names;
}

struct Subtrees {
  std::vector<DnsSubtree> permitted;
  std::vector<DnsSubtree> excluded;
};

void ReadDnsSubtrees(const STACK_OF(GENERAL_SUBTREE) * stack, std::vector<DnsSubtree>& out) {
  ICryptoApi* api = Crypto();
  const int count = api->stack_GENERAL_SUBTREE_num(stack);
  for (int i = 0; i < count; ++i) {
    const GENERAL_SUBTREE* subtree = api->stack_GENERAL_SUBTREE_value(stack, i);
    if (subtree == nullptr || subtree->base == nullptr || subtree->base->type != GEN_DNS) continue;
    out.push_back(ReadSubtree(subtree->base->d.dNSName));
  }
}

// The DNS subtrees of a CA's nameConstraints; none when it has none.
Subtrees SubtreesOf(X509* ca) {
  ICryptoApi* api = Crypto();
  Subtrees subtrees;
  if (api->X509_get_ext_by_NID(ca, NID_name_constraints, -1) < 0) return subtrees;
  NAME_CONSTRAINTSPtr constraints(
      static_cast<NAME_CONSTRAINTS*>(api->X509_get_ext_d2i(ca, NID_name_constraints, nullptr, nullptr)));
  if (constraints == nullptr) return subtrees;  // OpenSSL refuses what it cannot read
  ReadDnsSubtrees(constraints->permittedSubtrees, subtrees.permitted);
  ReadDnsSubtrees(constraints->excludedSubtrees, subtrees.excluded);
  return subtrees;
}

std::string Describe(const DnsName& name, int depth) {
  return std::string(name.commonName ? "common name '" : "DNS name '") + name.text + "' at depth " +
         std::to_string(depth);
}

// Whether OpenSSL's literal comparison may judge this pair wrongly.
bool NeedsJudging(const DnsName& name, const DnsSubtree& subtree) {
  return name.wildcard || name.trailingDot || subtree.trailingDot;
}

NameConstraintEdge Judge(const DnsName& name, int depth, const Subtrees& subtrees, int caDepth) {
  const std::string where = " of the CA at depth " + std::to_string(caDepth);
  for (const DnsSubtree& subtree : subtrees.excluded) {
    if (!NeedsJudging(name, subtree) || !SomeNameIn(name, subtree)) continue;
    return {X509_V_ERR_EXCLUDED_VIOLATION, Describe(name, depth) +
                                               (name.wildcard ? " can stand for a name in" : " lies in") +
                                               " the excluded subtree '" + subtree.text + "'" + where};
  }
  // OpenSSL compares a common name with the permitted subtrees only when it
  // reads it as a DNS name, which a wildcard or a trailing dot prevents. Its
  // literal comparison of alternative names is sound or stricter here.
  if (!name.commonName || subtrees.permitted.empty() || !(name.wildcard || name.trailingDot)) return {};
  for (const DnsSubtree& subtree : subtrees.permitted) {
    if (EveryNameIn(name, subtree)) return {};
  }
  return {X509_V_ERR_PERMITTED_VIOLATION, Describe(name, depth) + " can stand for a name outside the permitted subtrees" + where};
}

}  // namespace

NameConstraintEdge FindNameConstraintEdge(STACK_OF(X509) * chain) {
  ICryptoApi* api = Crypto();
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  // The names of each certificate, read once the first CA with DNS subtrees
  // is found (most chains have none).
  std::vector<std::vector<DnsName>> names;
  for (int caDepth = 1; caDepth < length; ++caDepth) {
    const Subtrees subtrees = SubtreesOf(api->stack_X509_value(chain, caDepth));
    if (subtrees.permitted.empty() && subtrees.excluded.empty()) continue;
    if (names.empty()) {
      names.resize(static_cast<size_t>(length));
      for (int depth = 0; depth < length; ++depth) {
        X509* x509 = api->stack_X509_value(chain, depth);
        const bool selfIssued = (api->X509_get_extension_flags(x509) & EXFLAG_SI) != 0;
        if (depth == 0 || !selfIssued) names[static_cast<size_t>(depth)] = NamesOf(x509, depth == 0);
      }
    }
    for (int depth = 0; depth < caDepth; ++depth) {
      for (const DnsName& name : names[static_cast<size_t>(depth)]) {
        NameConstraintEdge edge = Judge(name, depth, subtrees, caDepth);
        if (edge.error != X509_V_OK) {
          api->ERR_clear_error();
          return edge;
        }
      }
    }
  }
  // Decoding may have queued errors; a chain without DNS subtrees decoded
  // nothing and leaves the queue as the verification left it.
  if (!names.empty()) api->ERR_clear_error();
  return {};
}

}  // namespace pki
