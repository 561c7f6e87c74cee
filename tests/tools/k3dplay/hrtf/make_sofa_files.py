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

with open(source, "rb") as f:
    data = f.read()
with open(os.path.join(folder, "truncated.sofa"), "wb") as f:
    f.write(data[: len(data) // 2])
with open(os.path.join(folder, "not_sofa.sofa"), "w") as f:
    f.write("this is not an HRTF\n")
