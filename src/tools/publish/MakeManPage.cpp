// pkv-make-publish-manpage VERSION OUT: writes pellwick-publish's manual page, made from its help text's parts.
#include <fstream>
#include <iostream>

#include "PublishOptions.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pkv-make-publish-manpage VERSION OUT\n";
        return 2;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << pkv::publish::manPage(argv[1]);
    out.close();
    if (!out) {
        std::cerr << "pkv-make-publish-manpage: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
