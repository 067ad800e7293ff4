// Writes the item list and the trailer that make a backup point part of an image.
#pragma once

#include <cstdint>

#include "backup/crypt/encrypted_object.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/stream_wrapper.h"

namespace resizer {

class ImageListWriter : public virtual ImageStreamInfo {
 public:
  explicit ImageListWriter(o_file& archive) : stream_(archive) {}

  StreamWrapper& Stream() { return stream_; }

  // Makes a new archive key. Only for an image to which nothing was ever written: under another
  // key its points could not be read.
  void GenerateEncryptionKey(const Crypto::EncryptionParameters& parameters);
  // A trailer that holds nothing but the encryption descriptor, from which an interrupted first
  // backup can go on. Returns the position after it, or 0 when the image is not encrypted.
  uint64_t WriteEncryptionHeader();

  // Appends the list and the trailer at the stream's position and flushes the archive. An item that
  // cannot be stored fails the call before any of the list is written.
  void SaveImageList();

 protected:
  void InitEncryption(ConstByteSpan key) override { stream_.InitEncryption(key); }

 private:
  ImageTrailer MakeTrailer(Region itemList) const;

  StreamWrapper stream_;
};

}  // namespace resizer
