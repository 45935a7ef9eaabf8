// SPDX-License-Identifier: Apache-2.0
// pkv-make-patch-manpage VERSION DATE OUT: writes pellwick-patch's manual page, made from its help text's parts.
#include "HelpText.h"
#include "PatchCommand.h"

int main(int argc, char** argv) {
    return pkv::tools::writeManPage(argc, argv, "pkv-make-patch-manpage", "pellwick-patch", pkv::patchtool::manPage);
}
