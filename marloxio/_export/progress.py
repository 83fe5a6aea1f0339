"""The progress bar of an export."""

from __future__ import annotations

import sys


class Progress:
    """A tqdm bar of megabytes (rate, remaining time) with the files done in
    its description, on standard error."""

    def __init__(self, files: int, total_bytes: int, show: bool | None):
        self.files, self.done, self.bar = files, 0, None
        if show is None:
            show = sys.stderr is not None and sys.stderr.isatty()
            try:
                import tqdm  # type: ignore[import-untyped]  # noqa: F401
            except ImportError:
                show = False  # no bar without tqdm; the summary still comes
        if show:
            try:
                from tqdm import tqdm
            except ImportError as e:
                raise ImportError("the progress bar needs tqdm: pip install marlox[export]") from e
            self.bar = tqdm(total=total_bytes, unit="B", unit_scale=True, unit_divisor=1000,
                            desc=self._desc(), file=sys.stderr, leave=False, dynamic_ncols=True)

    def _desc(self) -> str:
        return f"{self.done}/{self.files} files"

    def update(self, in_bytes: int) -> None:
        self.done += 1
        if self.bar is not None:
            self.bar.set_description(self._desc(), refresh=False)
            self.bar.update(in_bytes)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
