/*
 * Turns one search-entry message into an Entry by walking its encoding once: the DN first, then
 * each attribute name with its values. Every byte string is copied into owned strings before
 * libldap's buffers are freed.
 */
#include "common/ldapclient/entry.h"

#include "common/ldapclient/handles.h"

namespace gw::ldapclient::detail {

// (ldap_get_values_len would look each attribute up from the start of the entry again.)
Entry ReadEntry(LDAP* ld, LDAPMessage* msg, std::size_t attributes) {
  constexpr std::size_t kUsual = 8;
  Entry entry;
  // With 0 (all attributes asked for), room for eight is made as a guess.
  entry.attributes.reserve(attributes ? attributes : kUsual);
  BerElement* raw = nullptr;
  berval dn{};
  const int rc = ldap_get_dn_ber(ld, msg, &raw, &dn);
  // Owned before rc is checked, so the decoder is freed even when reading the DN fails, which
  // returns an empty entry.
  const BerPtr ber(raw);
  if (rc != LDAP_SUCCESS) return entry;
  entry.dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
  for (;;) {
    berval name{};
    berval* list = nullptr;
    const int arc = ldap_get_attribute_ber(ld, msg, ber.get(), &name, &list);
    const BervalsPtr values(list);
    // The loop ends at the first failure or when no name is left; `values` still frees this
    // round's list.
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

}  // namespace gw::ldapclient::detail
