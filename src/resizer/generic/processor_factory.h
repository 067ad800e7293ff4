#pragma once

#include <memory>

#include "resizer/generic/fs_processor.h"

namespace resizer {

using FSProcessorFactory = std::unique_ptr<FSProcessor> (*)();

// Makes operations use `factory` for volumes of that type, process-wide and for good. Each
// processor's library wraps this in its own Register...Processor, which may be called repeatedly.
void RegisterFSProcessor(FSType type, FSProcessorFactory factory);

bool HasFSProcessor(FSType type);

// Throws InvalidFileSystem for a type without a registered processor.
std::unique_ptr<FSProcessor> DoCreateFSProcessor(FSType type);

// A processor of that type on the record's placement, with its superblock read.
std::unique_ptr<FSProcessor> InitSourceFSProcessor(const PartitionInformation& record, FSType type);

// The same for the record's own type or, failing that, the first of its candidate types that
// recognises the volume. A record of no type that nothing recognises is taken as plain sectors.
std::unique_ptr<FSProcessor> DetectSourceFSProcessor(const PartitionInformation& record);

}  // namespace resizer
