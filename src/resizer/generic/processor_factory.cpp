/*
 * Keeps a process-wide table with one factory slot per file system type, and uses it to turn a
 * partition record into a processor whose superblock has been read. Detection lists the types to
 * try and runs the same initialisation on each until one accepts the volume. A type can take part
 * only once its factory is registered, so registration has to come first.
 */
#include "resizer/generic/processor_factory.h"

#include <atomic>

namespace resizer {
namespace {

// Static storage starts out null, and null marks a type as unregistered. The slots are atomic, so
// a lookup may run while another thread registers.
std::atomic<FSProcessorFactory> factories[kFSTypeCount];

FSProcessorFactory FactoryOf(FSType type) {
  return IsKnownFSType(type) ? factories[static_cast<uint32_t>(type)].load() : nullptr;
}

// The registered candidates of the record, without its own type.
std::vector<FSType> OtherCandidates(const PartitionInformation& record) {
  std::vector<FSType> candidates;
  for (uint32_t code = 1; code < kFSTypeCount; ++code) {
    const auto type = static_cast<FSType>(code);
    if ((record.candidateTypes & FSTypeBit(type)) != 0 && type != record.fsType &&
        FactoryOf(type) != nullptr) {
      candidates.push_back(type);
    }
  }
  return candidates;
}

}  // namespace

void RegisterFSProcessor(FSType type, FSProcessorFactory factory) {
  if (!IsKnownFSType(type)) {
    throw InvalidFileSystem();
  }
  factories[static_cast<uint32_t>(type)] = factory;
}

bool HasFSProcessor(FSType type) {
  return FactoryOf(type) != nullptr;
}

std::unique_ptr<FSProcessor> DoCreateFSProcessor(FSType type) {
  const FSProcessorFactory factory = FactoryOf(type);
  if (factory == nullptr) {
    throw InvalidFileSystem();
  }
  return factory();
}

std::unique_ptr<FSProcessor> InitSourceFSProcessor(const PartitionInformation& record,
                                                   FSType type) {
  if (record.partitionSectors == 0) {
    throw InvalidPartitionSize();
  }
  std::unique_ptr<FSProcessor> processor = DoCreateFSProcessor(type);
  processor->SetPlacement({record.drive, record.sectorSize, record.startSector,
                           record.partitionSectors, record.cancelFlag, record.trackedSector});
  try {
    processor->ReadSuperblock();
  } catch (ErrorInSuperblock& error) {
    // The type is added through the caught reference and the bare throw passes on the same
    // exception object, so the caller sees both.
    error.fsType = processor->GetFSType();
    throw;
  }
  return processor;
}

std::unique_ptr<FSProcessor> DetectSourceFSProcessor(const PartitionInformation& record) {
  std::vector<FSType> candidates = OtherCandidates(record);
  if (candidates.empty()) {
    return InitSourceFSProcessor(record, record.fsType);
  }
  // The processor for plain sectors accepts anything, so it comes last.
  candidates.insert(record.fsType == FSType::None ? candidates.end() : candidates.begin(),
                    record.fsType);
  for (const FSType type : candidates) {
    // Only InvalidFileSystem moves on to the next type, and that includes a type without a
    // factory. Any other exception ends the detection and reaches the caller.
    try {
      return InitSourceFSProcessor(record, type);
    } catch (const InvalidFileSystem&) {
      continue;
    }
  }
  throw InvalidFileSystem();
}

}  // namespace resizer
