// Writes the two error pages that visitors get, as a browser would receive them, for the browser
// tests: a JSON object from page name to {status, header: [[name, value]...], body}.
#include <iostream>

#include <nlohmann/json.hpp>

#include "internal/errorpage/errorpage.h"
#include "internal/errorpage/pages.h"

int main() {
  using namespace ironwharf;
  base::HeaderMap request;
  request.Add("Accept", "text/html,application/xhtml+xml,*/*;q=0.8");
  nlohmann::json out = nlohmann::json::object();
  for (auto [name, page] : {std::pair{"UnknownTunnel", errorpage::UnknownTunnel()},
                            std::pair{"LocalServiceDown", errorpage::LocalServiceDown()}}) {
    errorpage::Answer a = errorpage::Compose(page, "GET", "demo.localhost:8080", request);
    nlohmann::json header = nlohmann::json::array();
    for (const auto& [field, values] : a.header) {
      for (const auto& v : values) header.push_back({field, v});
    }
    out[name] = {{"status", a.status}, {"header", header}, {"body", a.body}};
  }
  std::cout << out.dump() << '\n';
  return 0;
}
