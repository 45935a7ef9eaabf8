#pragma once

#include "errors/Error.h"

namespace pkv {

// No mirror is left that could serve a request (every one failed, or the list was empty). No text.
class NoMirrorsException : public Error {
public:
    NoMirrorsException() : Error("") {}
};

// A SHA-1 digest differs from the one expected. No text: the warning before it names both digests.
class HashMismatchException : public Error {
public:
    HashMismatchException() : Error("") {}
};

// Bytes that are not a valid bzip2 stream (an error page served in place of a download, for instance).
class Bzip2Error : public Error {
public:
    using Error::Error;
};

// A BSDIFF40 patch that cannot be applied: bad header, lengths or offsets out of range, blocks cut short.
class CorruptPatchError : public Error {
public:
    using Error::Error;
};

// A manifest or mirror list that cannot drive a patch run: a missing field, a value of the wrong
// form, or a file name that would lead outside the installation.
class ManifestError : public Error {
public:
    using Error::Error;
};

}  // namespace pkv
