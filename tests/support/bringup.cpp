/*
 * Runs the program's own panel inside the test process. Up() resets the globals and tables before
 * init() and load_files(), since earlier tests share them; Down() releases what was loaded and
 * returns to the folder Up() saved, so it must follow an Up().
 */
#include "bringup.h"

#include "app.h"
#include "bahia.h"
#include "display.h"
#include "loop.h"
#include "log.h"
#include "nmea.h"
#include "panel.h"
#include "reparto.h"
#include "serial.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kt {

bool Panel::Up() {
    // SDL reads its driver variables when it starts video or audio, so they must stand before
    // init().
    UseDummySdl();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == NULL) return false;
    old_cwd_ = cwd;
    CopyAssets(dir_.path);
    EXPECT_EQ(chdir(dir_.path.c_str()), 0);
    MODEMDEVICE = MODEMDEVICEdefault;
    hSerial = PUERTO_INVALIDO;
    EnlazaLineas(ReparteLinea); // as start-up links the assembler to the dispatcher
    Inibotones();
    IniLuces();
    Inientradas();
    Initextos();
    VARI[0] = '\0';
    ReiniciaBahia();
    ReiniciaBucle();
    EXPECT_EQ(init(), 1) << "display start-up";
    EXPECT_EQ(load_files(), 1) << "assets";
    return screen != NULL && font != NULL && fuenteChica != NULL && dots != NULL &&
           background != NULL;
}

void Panel::Down() {
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_GetKeyState(NULL)[SDLK_ESCAPE] = 0;
    TTF_CloseFont(font);
    // Cleared so that nothing later uses the freed font.
    font = NULL;
    TTF_CloseFont(fuenteChica);
    fuenteChica = NULL;
    TTF_Quit();
    if (SDL_WasInit(SDL_INIT_EVERYTHING)) clean_up();
    ReiniciaPantalla();
    CierraSerie();
    CierraRegistro();
    EXPECT_EQ(chdir(old_cwd_.c_str()), 0);
}

} // namespace kt
