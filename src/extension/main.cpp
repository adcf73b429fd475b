// orvex-quarn-provider: the File Provider extension program. The File Provider system starts one per
// connected domain; all of its behaviour is the extension framework's, to which main() hands control at
// once.
#include "fennor/extension_main.hpp"

int main(int argc, char** argv) {
    return quarn::fennor::extensionMain(argc, argv);
}
