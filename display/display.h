// The display objects every painter draws with, the blit helpers, and the
// rectangles painted since the last update. Start-up (app) fills the objects;
// the painters only read them.
#pragma once

#include "SDL.h"
#include "SDL_ttf.h"

const int SCREEN_WIDTH = 640; // video mode, pixels
const int SCREEN_HEIGHT = 480;
const int SCREEN_BPP = 32; // bits per pixel

const int SUCIOS_MAX = 32; // changed rectangles kept between two updates
const int TESELA = 8;      // side of the squares an update is cut into where rectangles are sent
const int TESELAS_X = SCREEN_WIDTH / TESELA;
const int TESELAS_Y = SCREEN_HEIGHT / TESELA;
const int CAMBIOS_MAX = 512;      // rectangles one such update sends at most
const int DRIVER_NOMBRE_MAX = 16; // room for SDL's video driver name, its zero end included

extern SDL_Surface *screen;         // display surface; NULL while none could be set
extern SDL_Surface *background;     // navpix2.jpg in display format
extern SDL_Surface *dots;           // the sprite sheet in display format
extern TTF_Font *font;              // seta.ttf at 20 points, never closed
extern TTF_Font *fuenteChica;       // seta.ttf at 12 points, the bay's texts; never closed
extern SDL_Color textColor;         // colour of every text drawn
extern SDL_Rect sucios[SUCIOS_MAX]; // screen rectangles painted since the last update
extern int nSucios;                 // how many; past SUCIOS_MAX when they did not fit
extern Uint32 suciosDesde;          // tick at which the first of them was noted

const int LETRAS = 256;   // glyphs kept of a face: one for each byte of a Latin-1 text
const int OTRAS_MAX = 8;  // ... and of characters beyond Latin-1 (UTF-8 texts), the first to come
const int TINTAS_MAX = 8; // faces and colours whose glyphs are kept at once

// The display surface a video mode gave, or NULL when none could be set or
// SDL went down.
void FijaPantalla(SDL_Surface *s);
// The module as the program starts: no surface, font or connection kept,
// nothing painted or sent, no glyph kept; the tick source stays as linked.
// Only once they are freed (clean_up): tests that
// bring the display up in process call it between cases.
void ReiniciaPantalla();

void apply_surface(int x, int y, SDL_Surface *source, SDL_Surface *destination);
void apply_surfaceB(int x, int y, SDL_Surface *source, SDL_Surface *destination, SDL_Rect *clip);
// libX11 when SDL's X11 driver loaded it, else NULL; dlclose it after use.
// Looked up at run time, Xlib and its headers are no dependency of the build.
void *BuscaX11();
extern int conexionPantalla; // the X connection's descriptor; -1 when the driver gives none
// Updates send only the squares whose pixels changed (RecortaCambios): classic
// SDL on an X display that takes no images through shared memory (a remote
// one, or one without MIT-SHM), where every pixel sent crosses the connection.
extern bool teselasComparadas;

// SDL 1.2 as a layer over SDL2 (1.2.50 and later), not the classic library.
bool EsCompat();
// On X, an opaque 32-bit window visual for the video mode to come, when the
// display has one; only the SDL2 layer takes it.
void EligeVisual();
// After a video mode is set: the X connection the display's events come on,
// and whether its updates are cut to the squares that changed.
void HallaConexion();
// Before SDL goes down: no X connection is waited on any more.
void OlvidaConexion();
// Before the cycle sleeps on conexionPantalla: sends what Xlib holds back and
// says whether events already wait in SDL's or Xlib's queue, which no
// descriptor would announce.
bool PreparaEspera();

// Draws a Latin-1 text in face f and colour c on the screen with its top-left
// corner at (x, y), cut to caja when one is given: the very pixels that
// TTF_RenderText_Solid's rendering of it blitted there would set, kerning
// included, drawn from glyphs each rendered once for the face and colour.
// Returns the rectangle drawn over (w 0 when nothing was); it is not noted
// for the update.
SDL_Rect EscribeTexto(TTF_Font *f, SDL_Color c, int x, int y, const char *texto,
                      const SDL_Rect *caja);
// The same for a UTF-8 text, as TTF_RenderUTF8_Solid renders it. With ceros
// every zero has a short dash down its middle where it has room for one
// (the bay's texts: 0 reads apart from D and O). A text with a character
// the glyphs kept cannot draw (malformed UTF-8, or more than OTRAS_MAX
// beyond Latin-1 in the face and colour) is rendered whole, its zeros
// crossed the same.
SDL_Rect EscribeTextoUTF8(TTF_Font *f, SDL_Color c, int x, int y, const char *texto,
                          const SDL_Rect *caja, bool ceros);
// The width of that rendering, as TTF_SizeText (TTF_SizeUTF8) measures it;
// -1 without a face.
int MideTexto(TTF_Font *f, const char *texto);
int MideTextoUTF8(TTF_Font *f, const char *texto);
// Lets the glyphs kept go: before a face is closed or SDL goes down.
void OlvidaLetras();

// Notes a rectangle painted for the next update, cut to the screen.
void MarcaSucio(int x, int y, int w, int h);
// Fills r, cut to the surface's clip rectangle, as SDL_FillRect does; r is left as it was.
void RellenaRecuadro(SDL_Surface *s, const SDL_Rect *r, Uint32 color);

// SDL_Flip of the screen; 0 without doing anything while there is no screen.
int ActualizaPantalla();
// Shows only the rectangles painted since the last update: the cheap update
// that follows every received line.
void ActualizaCambios();
// What the window was last sent is kept (surfaces of four bytes a pixel, the
// screen's size at most): the whole surface, after a full update.
void GuardaEnviado(SDL_Surface *s);
// The squares of TESELA pixels within the n rectangles given whose pixels
// differ from what was last sent, as rectangles in cambios (at most cap),
// joined along each row of squares; they are kept as sent. Returns how many,
// or -1 when nothing was kept to compare with or they did not fit (then the
// rectangles given are to be sent as they are, and nothing is compared until
// the next full update).
int RecortaCambios(SDL_Surface *s, const SDL_Rect *r, int n, SDL_Rect *cambios, int cap);
