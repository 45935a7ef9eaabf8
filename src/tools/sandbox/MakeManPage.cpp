// SPDX-License-Identifier: Apache-2.0
// pkv-make-sandbox-manpage VERSION DATE OUT: writes pellwick-sandbox's manual page, made from its options' table.
#include "HelpText.h"
#include "SandboxOptions.h"

int main(int argc, char** argv) {
    return pkv::tools::writeManPage(argc, argv, "pkv-make-sandbox-manpage", "pellwick-sandbox", pkv::sandbox::manPage);
}
