// A host's own formatting of std::cout and of the global locale (hex, a width, a fill and
// thousands grouping), set for a test's lifetime; output the library prints must not take it.
#pragma once

#include <iomanip>
#include <iostream>
#include <locale>
#include <string>

namespace orvane::testing_support {

struct Grouping : std::numpunct<char> {
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return ','; }
};
class HostFormatting {
  public:
    HostFormatting()
        : flags_(std::cout.flags()),
          fill_(std::cout.fill()),
          cout_locale_(std::cout.imbue(std::locale(std::locale::classic(), new Grouping))),
          global_(std::locale::global(std::locale(std::locale::classic(), new Grouping))) {
        std::cout << std::hex << std::showbase << std::setfill('*') << std::setw(40);
    }
    ~HostFormatting() { Restore(); }
    void Restore() {
        std::cout.flags(flags_);
        std::cout.fill(fill_);
        std::cout.width(0);
        std::cout.imbue(cout_locale_);
        std::locale::global(global_);
    }

  private:
    std::ios_base::fmtflags flags_;
    char fill_;
    std::locale cout_locale_;
    std::locale global_;
};

}  // namespace orvane::testing_support
