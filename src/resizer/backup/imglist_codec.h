// The record stores of the item list's entries and of the trailer.
#pragma once

#include <cstdint>

#include "resizer/backup/image_list.h"

namespace resizer {

// The entry's size, these two bytes included. The item's record store follows.
using ListEntryHeader = le16;

// The first item of a list is stored without a kind.
StoreBuilder EncodeItem(const ImageItem& item, bool isFirst);
// What old writers left out of a point (its id, its size) is left zero.
ImageItem::Content DecodeItem(StoreReader& store, bool isFirst);

StoreBuilder EncodeTrailer(const ImageTrailer& trailer);
ImageTrailer DecodeTrailer(ConstByteSpan bytes);

}  // namespace resizer
