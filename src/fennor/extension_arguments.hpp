#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace quarn::fennor {

// The command line was not one the extension accepts; what() says what is wrong.
class ExtensionArgumentsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What the File Provider system tells an extension process on its command line (see
// platform/fileprovider/extension_program.hpp):
//   --domain <domain id>        required, not empty: the one domain this process serves
//   --lifeline-fd <descriptor>  optional: end when this descriptor reads end of file
// in any order, each at most once.
struct ExtensionArguments {
    std::string domainId;
    std::optional<int> lifelineFd;

    // Throws ExtensionArgumentsError. argv[0] is the program's name and is not read.
    static ExtensionArguments parse(int argc, const char* const* argv);
};

}  // namespace quarn::fennor
