/*
 * Serves a fixed set of icons, compiled in as base64 PNG text, by name. A caller passes a name to
 * get_icon, which walks a static table pairing names with encoded images and hands the matching
 * text to icon_from_base64 for decoding. Nothing is cached: each successful lookup decodes the
 * image again and builds a new QIcon.
 */
#include "zolvix_ext_voxmark/utils/GlyphStore.h"

#include <QImage>
#include <QPixmap>

namespace voxmark {

namespace {
// PNG images, standard base64 on one line: windowIcon 128x109, user 64x64, settings 64x64,
// explorer 48x48, extension 64x64.
const char k_windowIcon[] =
    "iVBORw0KGgoAAAANSUhEUgAAAIAAAABtCAYAAABp5GmXAAAB8klEQVR42u3dsW3DMBCGUY7jMgNkiNQeMeNkCA+RJkGKNEEAyZJI3h1f8S2g/xkGbUBst9vLl9ateQgAeBAACAABIAAEgAAQAAJAAAgAASAABIAAEAACQAAIAAEgAASA/utxf708ABYbfAQIABIN3gMEAMlHP4sBgEKjH8EAQOHh90AAoPjoWxgAWGz4v7Xe50yjJwJQHYPBnwBQCYKhTwDIisG4HQBEx2DQgQAigKgwwP39UQPACBDZhr26VACegVLlkzy6EgAMPhcEAMlHP4sBgEKjH8EAQOHh90AAoPjoWxja7HOo0efWep8zDZ8IQHUMBn8CQCUIhj4BICsG43YAEB2DQQcCiADCgIEAjABhsEQABIAAEAACQAAIAAEgAASAANBvnx9vAFQd9uoAWGzwESAASDR4DxAAJB/9LAYACo1+BAMAhYffAwGA4qNvYWizz6FGn1vrfc40fCIA1TFEHODnDSkhAVSCMGvYq5sCICuGCoOPANEi/S6dafSI70kcCiACiBU+5b0xtMh/VFT9Lo+EoTkK1R1+DwQAio++haHNPocaPdDNoYZ3dWxpDAY/cGuY4V0enRKDcTvfHGp018dPB2HAwLeHG3xxAAJAAAgAASAABIAAEAACQAAIAAEgAASAABAAAkAACAABoHF9AxqM3j+RdqROAAAAAElFTkSuQmCC";
const char k_user[] =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAAr0lEQVR42u3Y0Q3CMBBEQfdfWb5pCEpAhNi+885KFPBGikhuDDMzMzOzLbuu1zsu+NsvNvxYiDvxxyD8E98e4Yn4tghPxrdEiAaYEd8KAQCAYICZ8RA8AgAAeBME4GvQPcBFyE3QVfgskGFmZqGL+RfwCuxT2EH0fIQV8SURVoaXg9gZXwIhGqBC/DaESvHLESrGL0WIBqgcvwQBQDJAh/ipCAAAAAAQC9ApHsIP8R/m37NCFnP7+wAAAABJRU5ErkJggg==";
const char k_settings[] =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAA1ElEQVR42u3a0REDIQhFUfuvbL/TULaEkGQVlPNm/BbuKCAyBhGt0nW93pEFAAAAALCNQ9kA0oBFDY46/QuMtFPzydB/nY7ASLk6EeNmOf/NPulBLHu1dn4KhN2cfxTCrs6D0P0atM0EZer5IwGoAzrHAAAWGHd8Cqy63xKDdtgzpalRat+KwWipTQAUTUUAAAAAAABIgwDk2dSmFPYY8hzWENESA0Bb3McIAGKA73EDEk6AGKAOMChpVDYKIaupkT5i33pcfmYQHacKAAAA6A2AqJ5u42bSnL9QBMkAAAAASUVORK5CYII=";
const char k_explorer[] =
    "iVBORw0KGgoAAAANSUhEUgAAADAAAAAwCAYAAABXAvmHAAAATUlEQVR42u3PsREAEBREQdUpQrE60ItYQiJQgJ+wb+bim01JkqSjXvO8MQCA3wGjlZC9D4g6BgAAAAAAAAAAAAAAAAAAAAAAAJAkabcANgx61/2a/KAAAAAASUVORK5CYII=";
const char k_extension[] =
    "iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAAlElEQVR42u3Y0Q2AIAxAQcd2CAdzK53ARAWUtvcSBujBB7AskiTpr9Z9O0oOfbVKD58e4c7waRGeDJ8SAUBlgDfDQ5h1+Jbd/GIBAAAAAAAAAAAAAAAAQGmAYRizAww/GVEBuiFEBuiCEB2gGQEAgPgATQhOAAAA7gFugt4CXoP+AwAAAAAAAAAAAAAAKAYgSZLSdAIqFqzX7oxJ+wAAAABJRU5ErkJggg==";
}  // namespace

// The text becomes PNG bytes, then a QImage, a QPixmap and the QIcon. Data that does not decode
// gives a null QImage and so a null icon, with no error raised. QPixmap needs a QGuiApplication,
// so one must exist before the call.
QIcon GlyphStore::icon_from_base64(const QByteArray& base64) {
  const QImage image = QImage::fromData(QByteArray::fromBase64(base64));
  return QIcon(QPixmap::fromImage(image));
}

std::optional<QIcon> GlyphStore::get_icon(const QString& iconName) {
  struct Entry { const char* name; const char* data; };
  // A new icon takes two steps: its data constant above and a row here. The rows hold pointers to
  // constants with static storage, so they stay valid for the whole run.
  static const Entry table[] = {{"windowIcon", k_windowIcon},
                                {"user", k_user},
                                {"settings", k_settings},
                                {"explorer", k_explorer},
                                {"extension", k_extension}};
  // The match is exact and case-sensitive: "user" is found, "User" runs through the table and
  // gives nothing.
  for (const Entry& e : table)
    if (iconName == QLatin1String(e.name)) return icon_from_base64(QByteArray(e.data));
  return std::nullopt;
}

}  // namespace voxmark
