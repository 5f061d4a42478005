// The stb_image implementation, GIF only, compiled into the benchmark as a peer.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#include <stb_image.h>
