// Keeps standard error quiet while OpenCV's image and video libraries run:
// they report damage there themselves ("libpng error: ...", FFmpeg's
// "[mov,mp4,...] moov atom not found"), and the tool says what went wrong
// in its own one line instead.
#pragma once

namespace zelvo::tool {

// While it lives, standard error goes to /dev/null. Used only while no
// other thread of the program writes there.
class QuietStandardError {
public:
    QuietStandardError();
    ~QuietStandardError();
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    int saved_ = -1;
};

}  // namespace zelvo::tool
