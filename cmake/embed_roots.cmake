# Writes the PEM bundle IN as a C++ source file OUT defining
# zentoq::metrics::kPublicRootsPem. Only the certificate blocks are kept.
file(READ ${IN} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${pem}")
list(LENGTH blocks count)
set(body "")
foreach(b IN LISTS blocks)
  string(APPEND body "${b}\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${IN} (${count} certificates); do not edit.\n#include <cstddef>\n#include <string_view>\nnamespace zentoq::metrics {\nextern const std::string_view kPublicRootsPem;\nextern const size_t kPublicRootsCount;\nconst std::string_view kPublicRootsPem = R\"zqroots(${body})zqroots\";\nconst size_t kPublicRootsCount = ${count};\n}  // namespace zentoq::metrics\n")
file(RENAME ${OUT}.tmp ${OUT})
