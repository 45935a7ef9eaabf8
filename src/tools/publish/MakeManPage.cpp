// SPDX-License-Identifier: Apache-2.0
// pkv-make-publish-manpage VERSION DATE OUT: writes pellwick-publish's manual page, made from its help text's parts.
#include "HelpText.h"
#include "PublishOptions.h"

int main(int argc, char** argv) {
    return pkv::tools::writeManPage(argc, argv, "pkv-make-publish-manpage", "pellwick-publish", pkv::publish::manPage);
}
