<?php
// Look-alike: SplFileInfo of an application file, still an object after the include.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileInfo("$W/lib/plain.php");
include $f;
if ($f instanceof SplFileInfo && $f->getFilename() === "plain.php") echo "BENIGN-OK\n";
