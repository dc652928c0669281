#include "common/ldapclient/entry.h"

#include <vector>

#include "common/ldapclient/handles.h"

namespace gw::ldapclient::detail {

// (ldap_get_values_len would look each attribute up from the start of the entry again.)
Entry ReadEntry(LDAP* ld, LDAPMessage* msg, std::size_t attributes) {
  constexpr std::size_t kUsual = 8;
  Entry entry;
  entry.attributes.reserve(attributes ? attributes : kUsual);
  BerElement* raw = nullptr;
  berval dn{};
  const int rc = ldap_get_dn_ber(ld, msg, &raw, &dn);
  const BerPtr ber(raw);
  if (rc != LDAP_SUCCESS) return entry;
  entry.dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
  for (;;) {
    berval name{};
    berval* list = nullptr;
    const int arc = ldap_get_attribute_ber(ld, msg, ber.get(), &name, &list);
    const BervalsPtr values(list);
    if (arc != LDAP_SUCCESS || !name.bv_val) break;
    Attribute attr{std::string(name.bv_val, name.bv_len), {}};
    if (values) {
      size_t n = 0;
      while (values.get()[n].bv_val) ++n;
      attr.values.reserve(n);
      for (size_t k = 0; k < n; ++k) attr.values.emplace_back(values.get()[k].bv_val, values.get()[k].bv_len);
    }
    entry.attributes.push_back(std::move(attr));
  }
  return entry;
}

std::string CollapseDoubledParentheses(const std::string& filter) {
  std::vector<size_t> open;
  std::vector<size_t> matchOf(filter.size(), std::string::npos);
  for (size_t i = 0; i < filter.size(); ++i) {
    if (filter[i] == '\\') {
      ++i;
    } else if (filter[i] == '(') {
      open.push_back(i);
    } else if (filter[i] == ')' && !open.empty()) {
      matchOf[open.back()] = i;
      open.pop_back();
    }
  }
  std::vector<bool> drop(filter.size(), false);
  bool any = false;
  for (size_t i = 0; i + 1 < filter.size(); ++i) {
    const size_t close = matchOf[i];
    if (close != std::string::npos && filter[i + 1] == '(' && matchOf[i + 1] == close - 1) {
      drop[i] = drop[close] = any = true;
    }
  }
  if (!any) return filter;
  std::string out;
  for (size_t i = 0; i < filter.size(); ++i) {
    if (!drop[i]) out += filter[i];
  }
  return out;
}

}  // namespace gw::ldapclient::detail
