// A page that plays a render with its scene moving in step: one HTML file that works offline
// (no network at all), with the sound inside it or in a file beside it. It draws from the
// same Render the PNG does, so whatever makes a Render can write one.
#pragma once

#include <string>

#include "tools/k3dplay/scene.h"
#include "tools/k3dplay/session.h"

namespace k3dplay {

// The page's sound: Ogg Opus or FLAC bytes to hold, or the address of a file beside the page.
struct PageAudio {
  std::string mime;   // "audio/ogg; codecs=opus" or "audio/flac"
  std::string bytes;  // held in the page (base64) when `beside` is empty
  std::string beside; // relative address of the sound file, already percent-encoded
};

// The audio MIME type of a sound format that the page can play ("" for the others).
std::string page_mime(const std::string& sound_type);

// A relative path as an address: each byte outside the unreserved set percent-encoded, '/'
// kept.
std::string url_path(const std::string& relative);

// The page as text.
std::string page_html(const Scene& scene, const Render& render, const PageAudio& audio);

// Writes the page into an open file (`name` for messages). Throws RunError.
void write_page(int fd, const std::string& name, const Scene& scene, const Render& render,
                const PageAudio& audio);

}  // namespace k3dplay
