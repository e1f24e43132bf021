// Where each received line goes: the one dispatcher between the line
// assembler and the modules that read lines.
#pragma once

// One whole line, its line end cut, as the assembler hands it on: to the
// speed hunt's look (NotaLinea), the sky (LeeCielo, at the tick it came),
// and, read once as a GGA (LeeGga), to the sky for its fix quality
// (TomaCalidad) and to the fix reader (ProcesoEntradas), whose fix record
// the log writes (unless the line is of a backlog, lineaRetrasada) and the
// panel paints; the log keeps the date of an RMC or a ZDA (TomaFecha).
void ReparteLinea(const char *linea);
