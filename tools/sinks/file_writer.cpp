/*
 * Turns the segment calls of the pipeline into files: Begin opens one, Take and TakeGap write to
 * it, and End finishes and commits it, while Abandon discards it. Prepare may open segment 1
 * early, and Begin then keeps that file instead of making another. open_number_ ties the calls
 * together: it names the segment whose file is open.
 */
#include "sinks/file_writer.h"

#include <utility>

#include "formats/format_table.h"

namespace vaxto::tool::pipeline {

FileWriter::FileWriter(std::string path, Format format, uint32_t sample_rate_hz, bool numbered)
    : path_(std::move(path)), format_(format), rate_hz_(sample_rate_hz), numbered_(numbered) {
  info_.rate_hz = sample_rate_hz;
}

void FileWriter::Describe(const StreamInfo &info) {
  info_ = info;
  // A description without a rate must not erase the one given at construction.
  if (info_.rate_hz <= 0) info_.rate_hz = rate_hz_;
  if (writer_ != nullptr) writer_->Describe(info_);
}

std::string FileWriter::PathOf(int number) const {
  if (!numbered_) return path_;
  // The extension is what follows the last dot of the file's own name, unless that dot
  // starts the name (".hidden").
  const size_t slash = path_.find_last_of("/\\");
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path_.find_last_of('.');
  // For "run.d/cap" the dot lies before the name, so segment 2 becomes "run.d/cap-2"; "out/cap.h5"
  // becomes "out/cap-2.h5".
  const bool has_extension = dot != std::string::npos && dot > name;
  std::string suffix(1, '-');
  suffix += std::to_string(number);
  if (!has_extension) return path_ + suffix;
  return path_.substr(0, dot) + suffix + path_.substr(dot);
}

bool FileWriter::Open(int number) {
  if (!file_.Open(PathOf(number), FormatStreams(format_), &error_)) return false;
  // A format written by its file's name (HDF5) is given the .part: it never goes to a pipe,
  // since such a format does not stream.
  writer_ = RowOf(format_).writes_by_name
                ? MakeWriter(format_, file_.file(), file_.part_path(), info_)
                : MakeWriter(format_, file_.file(), rate_hz_);
  if (writer_ == nullptr) {
    error_ = std::string("the ") + FormatName(format_) + " format is not available in this build";
    // The .part was already created, so it has to go when no writer can fill it.
    file_.Discard();
    return false;
  }
  open_number_ = number;
  return true;
}

bool FileWriter::Prepare(std::string *error) {
  if (open_number_ == 0 && !Open(1)) {
    *error = error_;
    return false;
  }
  return true;
}

bool FileWriter::Begin(const Segment &segment) {
  info_.first = segment.start;
  info_.start_utc_ns = 0;                // each file's own, when its first samples come
  if (open_number_ == segment.number) {  // prepared
    // The writer was made before the segment's start was known, so it is told now.
    if (writer_ != nullptr) writer_->Describe(info_);
    return true;
  }
  if (open_number_ != 0) file_.Discard();
  return Open(segment.number);
}

bool FileWriter::Take(const Block &block) {
  if (writer_ == nullptr) return true;  // between segments nothing is kept
  if (writer_->Write(block.samples, block.count)) return true;
  error_ = "cannot write " + PathOf(open_number_) + ": " + writer_->error();
  return false;
}

bool FileWriter::End(const Segment &segment) {
  // A segment whose file is not open has nothing to finish, which counts as success.
  if (open_number_ != segment.number || writer_ == nullptr) return true;
  const std::string path = PathOf(open_number_);
  std::string error;
  const bool finished = writer_->Finish();
  // The writer's message must be fetched before the reset below destroys it.
  if (!finished) error_ = "cannot write " + path + ": " + writer_->error();
  writer_.reset();
  open_number_ = 0;
  if (!finished) {
    file_.Discard();
    return false;
  }
  if (!file_.Commit(&error)) {
    error_ = error;
    return false;
  }
  // Reached only after the commit, so written() never lists a file that failed.
  written_.push_back(path);
  return true;
}

bool FileWriter::TakeGap(const Gap &gap) {
  if (writer_ == nullptr || writer_->WriteGap(gap)) return true;
  error_ = "cannot write " + PathOf(open_number_) + ": " + writer_->error();
  return false;
}

void FileWriter::Abandon(const Segment &segment) {
  (void)segment;
  // The writer goes first, without Finish, because it was made on the file that is discarded next.
  writer_.reset();
  file_.Discard();
  open_number_ = 0;
}

}  // namespace vaxto::tool::pipeline
