#ifndef CORVANE_EMBEDDING_WRAPPER_STANDARD_CODEC_SERIALIZER_H_
#define CORVANE_EMBEDDING_WRAPPER_STANDARD_CODEC_SERIALIZER_H_

namespace flutter {

// The standard codec's value format. Only the standard form exists here: a serializer for
// custom value types cannot be made (no extension points), so code that needs one fails to
// build instead of silently using the standard form.
class StandardCodecSerializer {
 public:
  static const StandardCodecSerializer& GetInstance();
  StandardCodecSerializer(StandardCodecSerializer const&) = delete;
  StandardCodecSerializer& operator=(StandardCodecSerializer const&) = delete;

 private:
  StandardCodecSerializer() = default;
};

}  // namespace flutter

#endif  // CORVANE_EMBEDDING_WRAPPER_STANDARD_CODEC_SERIALIZER_H_
