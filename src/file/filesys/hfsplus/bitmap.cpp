#include "file/filesys/hfsplus/bitmap.h"

#include <algorithm>
#include <iterator>

#include "common/arithmetic.h"
#include "common/file_error.h"

namespace hfsplus {
namespace {

uint8_t MaskOf(uint64_t bit) {
  return static_cast<uint8_t>(0x80 >> (bit % 8));
}

// Offers the runs of one stretch of the by-length index, one at a time, clipped to an area.
template <typename Iterator>
class Search {
 public:
  Search(Iterator begin, Iterator end, Extent area) : cursor_(begin), end_(end), area_(area) {}

  bool IsExhausted() const { return cursor_ == end_; }

  Extent Offer() const {
    return IsExhausted() ? Extent{} : Intersection({cursor_->second, cursor_->first}, area_);
  }

  void Advance() {
    if (!IsExhausted()) {
      ++cursor_;
    }
  }

 private:
  Iterator cursor_;
  Iterator end_;
  Extent area_;
};

}  // namespace

bool TestBit(ConstByteSpan bits, uint64_t bit) {
  return (bits[bit / 8] & MaskOf(bit)) != 0;
}

void SetBit(ByteSpan bits, uint64_t bit, bool value) {
  uint8_t& byte = bits[bit / 8];
  byte = static_cast<uint8_t>(value ? byte | MaskOf(bit) : byte & ~MaskOf(bit));
}

uint64_t FindBit(ConstByteSpan bits, uint64_t begin, uint64_t end, bool value) {
  const uint8_t withoutValue = value ? 0x00 : 0xFF;
  for (uint64_t bit = begin; bit < end;) {
    if (bits[bit / 8] == withoutValue) {
      bit = (bit / 8 + 1) * 8;
    } else if (TestBit(bits, bit) == value) {
      return bit;
    } else {
      ++bit;
    }
  }
  return end;
}

Bitmap::Bitmap(Bytes bytes, uint32_t bitCount) : bytes_(std::move(bytes)), bitCount_(bitCount) {
  if (bitCount == 0 || bitCount > bytes_.size() * 8) {
    throw MakeError(FileError::NotSupported);
  }
  for (uint32_t end = 0; end < bitCount;) {
    const auto start = static_cast<uint32_t>(FindBit(bytes_, end, bitCount, false));
    end = static_cast<uint32_t>(FindBit(bytes_, start, bitCount, true));
    InsertRun({start, end - start});
  }
}

bool Bitmap::IsUsed(Extent area) const {
  const auto run = RunAtOrAfter(area.start);
  return RangeFits(area.start, area.count, bitCount_) &&
         (run == byStart_.end() || run->first >= area.End());
}

void Bitmap::SetAreaAsUsed(Extent area) {
  const auto found = RunAtOrAfter(area.start);
  const Extent run = found == byStart_.end() ? Extent{} : Extent{found->first, found->second};
  if (Intersection(run, area) != area) {
    throw MakeError(FileError::Corrupted);
  }
  EraseRun(run);
  InsertRun({run.start, area.start - run.start});
  InsertRun({area.End(), run.End() - area.End()});
  SetBits(area, true);
}

void Bitmap::SetAreaAsFree(Extent area) {
  if (!IsUsed(area)) {
    throw MakeError(FileError::Corrupted);
  }
  SetBits(area, false);
  if (const auto right = byStart_.find(area.End()); right != byStart_.end()) {
    area.count += right->second;
    EraseRun({right->first, right->second});
  }
  if (area.start > 0 && !TestBit(bytes_, area.start - 1)) {
    const auto [start, length] = *RunAtOrAfter(area.start - 1);
    area = {start, length + area.count};
    EraseRun({start, length});
  }
  InsertRun(area);
}

std::optional<uint32_t> Bitmap::FindZero() const {
  return byStart_.empty() ? std::nullopt : std::optional(byStart_.begin()->first);
}

Extent Bitmap::LongestFreeArea() const {
  if (byLength_.empty()) {
    return {};
  }
  const auto [length, start] = *byLength_.rbegin();
  return {start, length};
}

Extent Bitmap::FindFreeAreaInArea(uint32_t wanted, Extent area) const {
  // Four searches advance in step: through the area by position, and through the whole bitmap
  // by length, from the exact fit, upwards and downwards.
  const auto exactFit = byLength_.lower_bound({wanted, area.start});
  auto afterExactFit = byLength_.upper_bound({wanted, area.start});
  if (afterExactFit != byLength_.end()) {
    ++afterExactFit;
  }
  const auto firstLonger =
      wanted < bitCount_ ? byLength_.lower_bound({wanted + 1, area.start}) : byLength_.end();
  Search equal(exactFit, afterExactFit, area);
  Search greater(firstLonger, byLength_.end(), area);
  Search lesser(std::reverse_iterator(byLength_.lower_bound({wanted, 0})), byLength_.rend(), area);

  const uint32_t attainable = std::min(wanted, LongestFreeArea().count);
  Extent best;
  for (auto inArea = RunAtOrAfter(area.start);
       best.count < attainable && inArea != byStart_.end() && inArea->first < area.End();
       ++inArea) {
    const bool lesserMayImprove = !lesser.IsExhausted() && lesser.Offer().count >= best.count;
    if (!lesserMayImprove && equal.IsExhausted() && greater.IsExhausted() && !best.IsEmpty()) {
      break;
    }
    for (const Extent offer : {Intersection({inArea->first, inArea->second}, area), equal.Offer(),
                               greater.Offer(), lesser.Offer()}) {
      if (offer.count > best.count && best.count != wanted) {
        best = offer;
      }
    }
    equal.Advance();
    greater.Advance();
    lesser.Advance();
  }
  return best;
}

Bitmap::RunsByStart::const_iterator Bitmap::RunAtOrAfter(uint32_t bit) const {
  const auto after = byStart_.upper_bound(bit);
  if (after == byStart_.begin()) {
    return after;
  }
  const auto before = std::prev(after);
  return before->first + before->second > bit ? before : after;
}

void Bitmap::InsertRun(Extent run) {
  if (!run.IsEmpty()) {
    byStart_.emplace(run.start, run.count);
    byLength_.emplace(run.count, run.start);
    freeCount_ += run.count;
  }
}

void Bitmap::EraseRun(Extent run) {
  byStart_.erase(run.start);
  byLength_.erase({run.count, run.start});
  freeCount_ -= run.count;
}

void Bitmap::SetBits(Extent area, bool value) {
  for (uint32_t bit = area.start; bit < area.End(); ++bit) {
    SetBit(bytes_, bit, value);
  }
}

}  // namespace hfsplus
