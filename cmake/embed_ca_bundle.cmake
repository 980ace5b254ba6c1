# Writes OUTPUT, a C++ source that holds the PEM text of INPUT as one raw string, so the program
# trusts the root certificates it was built with and never the store of the machine it runs on.
file(READ "${INPUT}" pem)
if(pem MATCHES "\\)kelto_pem\"")
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include \"platform/transport_rules.hpp\"\n\n"
  "namespace kelto {\n\n"
  "std::string_view embedded_ca_bundle() {\n"
  "  static constexpr char k_pem[] = R\"kelto_pem(${pem})kelto_pem\";\n"
  "  return {k_pem, sizeof k_pem - 1};\n"
  "}\n\n"
  "} // namespace kelto\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
