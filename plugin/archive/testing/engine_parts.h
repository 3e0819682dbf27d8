// The engine's inner archives for benchmarks, which time them without the faces: the writing
// archive (`OutputArchive`), the reading archive (`RiFilesInputArchive`) and its items
// (`InputItemImpl`), and the sparse pass of an append's save (`FileBlockSparser`). Their headers
// say who owns what and how errors pass.
#pragma once

#include "plugin/archive/internal/append/block_sparser.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/archive/internal/write/output_archive.h"
