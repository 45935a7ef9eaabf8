// SPDX-License-Identifier: Apache-2.0
// A library the Windows file tests load to hold a file in use.
extern "C" __declspec(dllexport) int pkvDummy() { return 1; }
