/*
 * Keeps the code-to-name table in a function-local static, so it is built once, even with
 * concurrent first calls, and the returned reference stays valid afterwards.
 */
#include "config/brand.hpp"

namespace vantrel_iphone_lib::config {

const std::map<std::string, std::string, std::less<>>& brand_table() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"QBRTN4K2PX", "万澜苹果投屏签名版"},
      {"D7PLQ3W8ZA", "Quillora"},
      {"K9SXR2H6TB", "Tamsey"},
      {"M4GZV7N1QE", "Belvix"},
      {"R8JWT5C3YU", "Norlune"},
      {"5NVB9K2XFH", "zelto pro"},
      {"W6QRC4D8LN", "Pelvane"},
      {"G2TYM7P9SK", "Ostrima"},
      {"3XHQ8F6ZRD", "Zundrel"},
  };
  return table;
}

std::string brand_name(std::string_view brand_code) {
  const auto& table = brand_table();
  // The table's std::less<> lets find take the string_view directly, without a temporary string.
  auto it = table.find(brand_code);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace vantrel_iphone_lib::config
