<?php
// Look-alike: generated class.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval('class Generated_Thing { public function run() { return 42; } }');
(new Generated_Thing)->run();
echo "BENIGN-OK\n";
