#pragma once

#include "transcript/transcript.h"

namespace bramble::app {

// The worker speaks the transcript type that the tool reads back from the
// segments file.
using bramble::Segment;
using bramble::TimedWord;
using bramble::Transcript;

}  // namespace bramble::app
