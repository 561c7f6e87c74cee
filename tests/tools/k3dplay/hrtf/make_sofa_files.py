#!/usr/bin/python3
"""Makes the HRTF tests' SOFA files from a real one, each rewritten in place with h5py (the
SOFA reader refuses the files h5py writes anew), or, where a dimension changes, written
anew through netCDF, as SOFA files are made.

  make_sofa_files.py SOURCE.sofa FOLDER

variant.sofa          a larger head: the far ear later by up to 12 samples and up to 3 dB
                      quieter, in proportion to how far to the side the source is
other_convention.sofa SOFAConventions says GeneralFIR
not_on_sphere.sofa    every other source position at 0.5 m instead of the set's distance
ears_together.sofa    both ears at one place
one_ear.sofa          the left ear only (R = 1)
truncated.sofa        the first half of the file
not_sofa.sofa         text
nan_azimuth.sofa      one source position's azimuth not a number
no_rate.sofa          no Data.SamplingRate
integer_rate.sofa     Data.SamplingRate held as a whole number
no_positions.sofa     small.sofa with one byte changed: libmysofa loads no SourcePosition and
                      its check lets that through
dense.sofa            20000 directions evenly over the sphere, 64 taps each
small.sofa            eight directions on the horizon, 32 taps each
stalls.sofa           small.sofa with two bytes changed that libmysofa 1.3.1 reads forever
"""
import os
import shutil
import sys

import h5py
import netCDF4
import numpy as np

source, folder = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)


def copy(name):
    path = os.path.join(folder, name)
    shutil.copyfile(source, path)
    return path


with h5py.File(copy("variant.sofa"), "r+") as f:
    ir = f["Data.IR"][:]
    pos = f["SourcePosition"][:]
    az, el = np.radians(pos[:, 0]), np.radians(pos[:, 1])
    lateral = np.sin(az) * np.cos(el)  # +1 left, -1 right
    for m in range(ir.shape[0]):
        far = 1 if lateral[m] > 0 else 0  # the ear away from the source
        shift = int(round(12 * abs(lateral[m])))
        gain = 10 ** (-3 * abs(lateral[m]) / 20)
        h = ir[m, far, :]
        ir[m, far, :] = gain * np.concatenate([np.zeros(shift), h[: len(h) - shift]])
    f["Data.IR"][...] = ir

with h5py.File(copy("other_convention.sofa"), "r+") as f:
    f.attrs.modify("SOFAConventions", np.bytes_(b"GeneralFIR"))

with h5py.File(copy("not_on_sphere.sofa"), "r+") as f:
    pos = f["SourcePosition"][:]
    pos[::2, 2] = 0.5
    f["SourcePosition"][...] = pos

with h5py.File(copy("ears_together.sofa"), "r+") as f:
    rec = f["ReceiverPosition"][:]
    rec[1] = rec[0]
    f["ReceiverPosition"][...] = rec

with netCDF4.Dataset(source) as f, \
        netCDF4.Dataset(os.path.join(folder, "one_ear.sofa"), "w", format="NETCDF4") as g:
    g.setncatts({k: f.getncattr(k) for k in f.ncattrs()})
    for name, d in f.dimensions.items():
        g.createDimension(name, 1 if name == "R" else len(d))
    for name, v in f.variables.items():
        w = g.createVariable(name, v.datatype, v.dimensions)
        w.setncatts({k: v.getncattr(k) for k in v.ncattrs()})
        data = v[:]
        if "R" in v.dimensions:
            data = np.take(data, [0], axis=v.dimensions.index("R"))
        w[:] = data



def rewrite(name, rows=None, taps=None, skip=(), types=None, values=None):
    """The source written anew: `rows` picks its measurements (any number, repeats allowed),
    `taps` cuts its responses, `skip` leaves variables out, `types` and `values` replace a
    variable's type or data."""
    types, values = types or {}, values or {}
    with netCDF4.Dataset(source) as f, \
            netCDF4.Dataset(os.path.join(folder, name), "w", format="NETCDF4") as g:
        g.setncatts({k: f.getncattr(k) for k in f.ncattrs()})
        sizes = {"M": len(rows) if rows is not None else None, "N": taps}
        for dim, d in f.dimensions.items():
            g.createDimension(dim, sizes.get(dim) or len(d))
        for vname, v in f.variables.items():
            if vname in skip:
                continue
            w = g.createVariable(vname, types.get(vname, v.datatype), v.dimensions)
            w.setncatts({k: v.getncattr(k) for k in v.ncattrs()})
            data = values[vname] if vname in values else v[:]
            if vname not in values and rows is not None and "M" in v.dimensions:
                data = np.take(data, rows, axis=v.dimensions.index("M"))
            if vname not in values and taps and "N" in v.dimensions:
                data = np.take(data, range(taps), axis=v.dimensions.index("N"))
            w[:] = data


with h5py.File(copy("nan_azimuth.sofa"), "r+") as f:
    pos = f["SourcePosition"][:]
    pos[5, 0] = np.nan
    f["SourcePosition"][...] = pos

rewrite("no_rate.sofa", skip=("Data.SamplingRate",))
with netCDF4.Dataset(source) as f:
    rate = f["Data.SamplingRate"][:]
rewrite("integer_rate.sofa", types={"Data.SamplingRate": "i4"},
        values={"Data.SamplingRate": rate.astype("i4")})

with netCDF4.Dataset(source) as f:
    kemar = f["SourcePosition"][:]
count = 20000
# A Fibonacci lattice: even spacing, no two directions alike.
k = np.arange(count) + 0.5
elevation = np.degrees(np.arcsin(1 - 2 * k / count))
azimuth = np.degrees(np.pi * (1 + 5 ** 0.5) * k) % 360
dense = np.stack([azimuth, elevation, np.full(count, kemar[0, 2])], axis=1)
rewrite("dense.sofa", rows=np.arange(count) % len(kemar), taps=64,
        values={"SourcePosition": dense})

horizon = [m for m in range(len(kemar)) if abs(kemar[m, 1]) < 0.1][::9][:8]
rewrite("small.sofa", rows=horizon, taps=32)

with open(os.path.join(folder, "small.sofa"), "rb") as f:
    small = bytearray(f.read())
assert small[2384] == 0 and small[18654] == 0, "small.sofa is not the file the fuzzer changed"
stalls = bytearray(small)
stalls[2384], stalls[18654] = 0o130, 4
with open(os.path.join(folder, "stalls.sofa"), "wb") as f:
    f.write(stalls)
assert small[15890] == 0
small[15890] = 246
with open(os.path.join(folder, "no_positions.sofa"), "wb") as f:
    f.write(small)

with open(source, "rb") as f:
    data = f.read()
with open(os.path.join(folder, "truncated.sofa"), "wb") as f:
    f.write(data[: len(data) // 2])
with open(os.path.join(folder, "not_sofa.sofa"), "w") as f:
    f.write("this is not an HRTF\n")
